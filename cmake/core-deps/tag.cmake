# The tag vocabulary and its themes (tag/): parsers and lookups, with the two
# data files compiled in as byte strings (never read from disk at run time).
file(GLOB VORNELIC_TAG_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tag/*.cpp)
target_sources(vornelic_core PRIVATE ${VORNELIC_TAG_SOURCES})

# Each file becomes an array of its bytes; the generated source is rewritten
# (and the configure step rerun) whenever a data file changes.
set(VORNELIC_TAG_DATA_CPP ${PROJECT_BINARY_DIR}/generated/tag_data.cpp)
set(VORNELIC_TAG_DATA_TEXT "// Generated from tag/data/vocabulary.tsv and tag/themes.tsv; do not edit.\n")
string(APPEND VORNELIC_TAG_DATA_TEXT "#include \"tag/embedded_data.h\"\n\nnamespace vornelic::tag::embedded_data {\nnamespace {\n")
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
string(APPEND VORNELIC_TAG_DATA_TEXT "}  // namespace\n\n"
  "std::string_view vocabulary_tsv() { return {reinterpret_cast<const char*>(k_vocabulary_tsv), sizeof k_vocabulary_tsv}; }\n"
  "std::string_view themes_tsv() { return {reinterpret_cast<const char*>(k_themes_tsv), sizeof k_themes_tsv}; }\n\n"
  "}  // namespace vornelic::tag::embedded_data\n")
file(CONFIGURE OUTPUT ${VORNELIC_TAG_DATA_CPP} CONTENT "${VORNELIC_TAG_DATA_TEXT}" @ONLY)
target_sources(vornelic_core PRIVATE ${VORNELIC_TAG_DATA_CPP})
