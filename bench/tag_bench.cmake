# The generated encoders and label vectors of the tagging tests, and the runtime;
# the catalog is made by the tests' fixtures, so without tests there is no bench.
if(NOT TARGET vornelic_test_support)
  set_target_properties(tag_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
  return()
endif()
if(NOT COMMAND vornelic_test_models)
  include(${PROJECT_SOURCE_DIR}/tests/support/ml/models.cmake)
endif()
vornelic_test_models(tag_bench tags)
add_dependencies(tag_bench vornelic_onnxruntime)
target_link_libraries(tag_bench PRIVATE vornelic_test_support)
target_compile_definitions(tag_bench PRIVATE
  VORNELIC_BENCH_ORT_LIBRARY="${VORNELIC_TEST_ORT_LIBRARY}"
  VORNELIC_BENCH_MODEL="${PROJECT_BINARY_DIR}/test_models/tags/scene_heavy.onnx"
  VORNELIC_BENCH_LABELS="${PROJECT_BINARY_DIR}/test_models/tags/labels.bin")
