# The real stand-in text models (made by tests/ocr/extra.cmake) and the runtime.
add_dependencies(ocr_bench vornelic_onnxruntime)
if(TARGET vornelic_real_ocr_models OR VORNELIC_BUILD_TESTS)
  add_dependencies(ocr_bench vornelic_real_ocr_models)
endif()
target_compile_definitions(ocr_bench PRIVATE
  VORNELIC_BENCH_ORT_LIBRARY="${VORNELIC_TEST_ORT_LIBRARY}"
  VORNELIC_BENCH_OCR_MODELS="${PROJECT_BINARY_DIR}/test_models/ocr_real")
