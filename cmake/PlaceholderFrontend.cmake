# vornelic_frontend_assets without the web interface build: a small built-in
# page (cmake/placeholder-frontend) in the same Brotli asset table
# (app/asset_table.h), enough to start, hand over and answer commands.
find_program(VORNELIC_BROTLI brotli REQUIRED)

set(_vornelic_placeholder_dir ${PROJECT_SOURCE_DIR}/cmake/placeholder-frontend)
# path | content type | source file, sorted by path
set(_vornelic_assets
  "/app.js|application/javascript|${_vornelic_placeholder_dir}/app.js"
  "/index.html|text/html|${_vornelic_placeholder_dir}/index.html")

set(_vornelic_generated ${CMAKE_BINARY_DIR}/frontend-assets)
set(_vornelic_compressed)
set(_vornelic_entries)
foreach(entry ${_vornelic_assets})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url_path)
  list(GET parts 1 content_type)
  list(GET parts 2 source)
  get_filename_component(name ${source} NAME)
  set(out ${_vornelic_generated}/${name}.br)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vornelic_generated}
    COMMAND ${VORNELIC_BROTLI} -f -q 11 -o ${out} ${source}
    DEPENDS ${source} VERBATIM)
  list(APPEND _vornelic_compressed ${out})
  list(APPEND _vornelic_entries "${url_path}|${content_type}|${out}")
endforeach()

set(_vornelic_assets_cpp ${_vornelic_generated}/embedded_assets.cpp)
string(REPLACE ";" "," _vornelic_entries_arg "${_vornelic_entries}")
add_custom_command(OUTPUT ${_vornelic_assets_cpp}
  COMMAND ${CMAKE_COMMAND} "-DENTRIES=${_vornelic_entries_arg}" -DOUT=${_vornelic_assets_cpp}
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
  DEPENDS ${_vornelic_compressed} ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake VERBATIM)

add_library(vornelic_frontend_assets STATIC ${_vornelic_assets_cpp})
target_include_directories(vornelic_frontend_assets PUBLIC ${PROJECT_SOURCE_DIR})
