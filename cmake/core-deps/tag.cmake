# The tag vocabulary and its themes (tag/data/vocabulary.tsv, tag/themes.tsv),
# compiled in as byte strings (never read from disk at run time); the parsers
# and lookups are in core/tags.

# Each file becomes an array of its bytes; the generated source is rewritten
# (and the configure step rerun) whenever a data file changes.
set(VORNELIC_TAG_DATA_CPP ${PROJECT_BINARY_DIR}/generated/tag_data.cpp)
set(VORNELIC_TAG_DATA_TEXT "// Generated from tag/data/vocabulary.tsv and tag/themes.tsv; do not edit.\n")
string(APPEND VORNELIC_TAG_DATA_TEXT "#include \"core/tags/embedded_data.h\"\n\nnamespace vornelic::tags::embedded_data {\nnamespace {\n")
foreach(pair "vocabulary_tsv;tag/data/vocabulary.tsv" "themes_tsv;tag/themes.tsv")
  list(GET pair 0 symbol)
  list(GET pair 1 file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${file})
  file(READ ${PROJECT_SOURCE_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND VORNELIC_TAG_DATA_TEXT "const unsigned char k_${symbol}[${size}] = {${bytes}};\n")
endforeach()

# The label vectors cannot be made by this build: they come from the text side
# of the scene model, run over the vocabulary's prompts outside the program. A
# build given such a file (-DVORNELIC_LABEL_EMBEDDINGS=<path>) carries it, once
# its header fits the vocabulary above; without one, tagging says it is not
# available in this build. The program checks the file again on first use.
set(VORNELIC_LABEL_EMBEDDINGS "" CACHE FILEPATH
  "The label-embeddings file (LTLE, version 1, 512 values per vocabulary label) to build in; empty: none")
set(VORNELIC_LABEL_EMBEDDINGS_EMBEDDED 0)
if(VORNELIC_LABEL_EMBEDDINGS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORNELIC_LABEL_EMBEDDINGS})
  include(${PROJECT_SOURCE_DIR}/cmake/LabelEmbeddings.cmake)
  vornelic_check_label_embeddings(${VORNELIC_LABEL_EMBEDDINGS} ${PROJECT_SOURCE_DIR}/tag/data/vocabulary.tsv why)
  if(NOT why STREQUAL "")
    message(FATAL_ERROR "VORNELIC_LABEL_EMBEDDINGS: ${why}")
  endif()
  set(VORNELIC_LABEL_EMBEDDINGS_EMBEDDED 1)
  # Assembled in whole (.incbin): a half-megabyte array in C++ source compiles slowly.
  set(label_asm ${PROJECT_BINARY_DIR}/generated/label_embeddings.S)
  file(CONFIGURE OUTPUT ${label_asm} CONTENT
    "    .section .rodata\n    .balign 16\n    .globl vornelic_label_embeddings_begin\n"
    "vornelic_label_embeddings_begin:\n    .incbin \"${VORNELIC_LABEL_EMBEDDINGS}\"\n"
    "    .globl vornelic_label_embeddings_end\nvornelic_label_embeddings_end:\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${label_asm} PROPERTIES OBJECT_DEPENDS ${VORNELIC_LABEL_EMBEDDINGS})
  target_sources(vornelic_core PRIVATE ${label_asm})
  string(APPEND VORNELIC_TAG_DATA_TEXT "}  // namespace\n}  // namespace vornelic::tags::embedded_data\n"
    "extern \"C\" const char vornelic_label_embeddings_begin[];\n"
    "extern \"C\" const char vornelic_label_embeddings_end[];\n"
    "namespace vornelic::tags::embedded_data {\nnamespace {\n"
    "std::string_view label_bytes() { return {vornelic_label_embeddings_begin, "
    "static_cast<std::size_t>(vornelic_label_embeddings_end - vornelic_label_embeddings_begin)}; }\n")
  message(STATUS "Tag label vectors: ${VORNELIC_LABEL_EMBEDDINGS}")
else()
  string(APPEND VORNELIC_TAG_DATA_TEXT "std::string_view label_bytes() { return {}; }\n")
  message(STATUS "Tag label vectors: none given (VORNELIC_LABEL_EMBEDDINGS); tagging is not available in this build")
endif()

string(APPEND VORNELIC_TAG_DATA_TEXT "}  // namespace\n\n"
  "std::string_view vocabulary_tsv() { return {reinterpret_cast<const char*>(k_vocabulary_tsv), sizeof k_vocabulary_tsv}; }\n"
  "std::string_view themes_tsv() { return {reinterpret_cast<const char*>(k_themes_tsv), sizeof k_themes_tsv}; }\n"
  "std::string_view label_embeddings_bin() { return label_bytes(); }\n\n"
  "}  // namespace vornelic::tags::embedded_data\n")
file(CONFIGURE OUTPUT ${VORNELIC_TAG_DATA_CPP} CONTENT "${VORNELIC_TAG_DATA_TEXT}" @ONLY)
target_sources(vornelic_core PRIVATE ${VORNELIC_TAG_DATA_CPP})
