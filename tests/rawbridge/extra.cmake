# The bridge is loaded the way the program loads it, with dlopen, from the
# build tree; fixtures are DNG files written with libtiff.
find_package(TIFF REQUIRED)
pkg_check_modules(VORNELIC_TEST_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_dependencies(tests_rawbridge vornelic_rawbridge)
target_link_libraries(tests_rawbridge PRIVATE TIFF::TIFF PkgConfig::VORNELIC_TEST_TURBOJPEG ${CMAKE_DL_LIBS})
target_compile_definitions(tests_rawbridge PRIVATE
  VORNELIC_RAWBRIDGE_FILE="$<TARGET_FILE:vornelic_rawbridge>")
