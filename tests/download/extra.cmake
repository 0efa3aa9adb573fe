# The real inference runtime, when the build fetched it, is what the runtime
# download test packs and serves; without it the test builds a stand-in.
if(TARGET vornelic_onnxruntime AND DEFINED VORNELIC_TEST_ORT_LIBRARY)
  add_dependencies(tests_download vornelic_onnxruntime)
  target_compile_definitions(tests_download PRIVATE VORNELIC_TEST_ORT_LIBRARY="${VORNELIC_TEST_ORT_LIBRARY}")
endif()
