# The reveal test runs a file manager of its own on a private session bus.
pkg_check_modules(TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tests_${name} PRIVATE PkgConfig::TEST_GIO)
vornelic_test_models(tests_${name} mlrt)
