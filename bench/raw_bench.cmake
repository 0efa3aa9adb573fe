# The benchmark writes its 24-MP DNG with the tests' fixture writer and loads
# the bridge from the build tree.
find_package(TIFF REQUIRED)
target_sources(raw_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/dng_writer.cpp)
target_link_libraries(raw_bench PRIVATE TIFF::TIFF)
add_dependencies(raw_bench vornelic_rawbridge)
target_compile_definitions(raw_bench PRIVATE
  VORNELIC_RAWBRIDGE_FILE="$<TARGET_FILE:vornelic_rawbridge>")
