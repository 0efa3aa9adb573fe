# The real stand-in face models (made by tests/faces/extra.cmake) and the runtime.
add_dependencies(face_bench vornelic_onnxruntime)
if(TARGET vornelic_real_face_models OR VORNELIC_BUILD_TESTS)
  add_dependencies(face_bench vornelic_real_face_models)
endif()
target_compile_definitions(face_bench PRIVATE
  VORNELIC_BENCH_ORT_LIBRARY="${VORNELIC_TEST_ORT_LIBRARY}"
  VORNELIC_BENCH_FACE_MODELS="${PROJECT_BINARY_DIR}/test_models/faces_real")
