# The reveal test runs a file manager of its own on a private session bus.
pkg_check_modules(TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tests_${name} PRIVATE PkgConfig::TEST_GIO)
vornelic_test_models(tests_${name} mlrt)
# The face scan commands run on the real stand-in face models (tests/faces/extra.cmake makes them).
add_dependencies(tests_${name} vornelic_real_face_models)
target_compile_definitions(tests_${name} PRIVATE VORNELIC_REAL_FACE_MODELS="${VORNELIC_TEST_MODELS_DIR}/faces_real")
vornelic_test_models(tests_${name} ocr)
# The page's declared replies are checked with the interface's own compiler,
# which only a build with the desktop program installs.
if(TARGET vornelic_frontend_assets)
  # The built interface: its packages installed, its sources copied.
  add_dependencies(tests_${name} vornelic_frontend_assets vornelic_frontend_tree)
  target_compile_definitions(tests_${name} PRIVATE VORNELIC_FRONTEND_TREE="${VORNELIC_FRONTEND_TREE}")
endif()
