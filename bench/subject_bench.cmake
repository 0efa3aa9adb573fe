# The real stand-in segmenter (made by tests/subject/extra.cmake), the runtime
# and the tests' library fixtures: without tests there is no bench.
if(NOT TARGET vornelic_test_support)
  set_target_properties(subject_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
  return()
endif()
add_dependencies(subject_bench vornelic_onnxruntime vornelic_real_subject_model)
target_link_libraries(subject_bench PRIVATE vornelic_test_support)
target_compile_definitions(subject_bench PRIVATE
  VORNELIC_BENCH_ORT_LIBRARY="${VORNELIC_TEST_ORT_LIBRARY}"
  VORNELIC_BENCH_MODEL="${PROJECT_BINARY_DIR}/test_models/subject_real/isnet_adapted.onnx")
