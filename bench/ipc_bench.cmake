# ipc_bench drives the real program through the test suite's WebDriver client.
if(NOT TARGET vornelic-app OR NOT TARGET vornelic_test_support)
  set_target_properties(ipc_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
  return()
endif()
target_link_libraries(ipc_bench PRIVATE vornelic_test_support)
target_compile_definitions(ipc_bench PRIVATE VORNELIC_APP_BINARY="$<TARGET_FILE:vornelic-app>")
add_dependencies(ipc_bench vornelic-app)
# The launch figures watch the program's windows appear on the X display.
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(ipc_bench PRIVATE PkgConfig::BENCH_X11)
