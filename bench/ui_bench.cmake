# ui_bench drives the real program through the test suite's WebDriver client,
# with the real stand-in segmenter (made by tests/subject/extra.cmake).
if(NOT TARGET vornelic-app OR NOT TARGET vornelic_test_support)
  set_target_properties(ui_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
  return()
endif()
target_link_libraries(ui_bench PRIVATE vornelic_test_support)
add_dependencies(ui_bench vornelic-app vornelic_onnxruntime vornelic_real_subject_model)
target_compile_definitions(ui_bench PRIVATE VORNELIC_APP_BINARY="$<TARGET_FILE:vornelic-app>"
  VORNELIC_BUILD_DIR="${PROJECT_BINARY_DIR}"
  VORNELIC_BENCH_SUBJECT_MODEL="${PROJECT_BINARY_DIR}/test_models/subject_real/isnet_adapted.onnx")
