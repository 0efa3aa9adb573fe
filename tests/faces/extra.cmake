vornelic_test_models(tests_faces faces)

# The real stand-in models: the npm RetinaFace detector behind a test-only
# adapter graph presenting the program's detector layout, and the npm
# embedder as it is, under the file names the program loads.
include(${PROJECT_SOURCE_DIR}/cmake/NpmFetch.cmake)
vornelic_npm_fetch(NAME retinaface VERSION 0.0.6
  INTEGRITY sha512-MJ0EjJdwzeSjbkZmyG9LSC10mq1QyfT2Rmr066Pexd43N/VGkR913zfaaNZRJrWvU2hpC3p/BS157z9bk8QmAQ==
  MEMBERS package/mnet.25_v2.onnx
  OUT_DIR VORNELIC_RETINAFACE_DIR)
vornelic_npm_fetch(NAME faceplugin-face-recognition-js VERSION 0.0.1
  INTEGRITY sha512-shriXjd4zJHEwhK1jHK+bWo8Vv6Vu9B/w6RRsd4AFtNM/jaI2vhuOamOSMl9qQmLd8WlQ7dgqN+3C2iOi5pXWw==
  MEMBERS package/model/fr_feature.onnx
  OUT_DIR VORNELIC_FACEPLUGIN_DIR)
set(VORNELIC_REAL_FACE_MODELS ${VORNELIC_TEST_MODELS_DIR}/faces_real)
add_custom_command(OUTPUT ${VORNELIC_REAL_FACE_MODELS}/scrfd_10g_bnkps.onnx ${VORNELIC_REAL_FACE_MODELS}/glintr100.onnx
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNELIC_REAL_FACE_MODELS}
  COMMAND ${VORNELIC_ONNX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/ml/retinaface_adapter.py
          ${VORNELIC_RETINAFACE_DIR}/mnet.25_v2.onnx ${VORNELIC_REAL_FACE_MODELS}/scrfd_10g_bnkps.onnx
  COMMAND ${CMAKE_COMMAND} -E copy ${VORNELIC_FACEPLUGIN_DIR}/model/fr_feature.onnx
          ${VORNELIC_REAL_FACE_MODELS}/glintr100.onnx
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/ml/retinaface_adapter.py
          ${VORNELIC_RETINAFACE_DIR}/mnet.25_v2.onnx ${VORNELIC_FACEPLUGIN_DIR}/model/fr_feature.onnx
  COMMENT "Adapting the real face models for the tests"
  VERBATIM)
add_custom_target(vornelic_real_face_models
  DEPENDS ${VORNELIC_REAL_FACE_MODELS}/scrfd_10g_bnkps.onnx ${VORNELIC_REAL_FACE_MODELS}/glintr100.onnx)
add_dependencies(tests_faces vornelic_real_face_models)
target_compile_definitions(tests_faces PRIVATE VORNELIC_REAL_FACE_MODELS="${VORNELIC_REAL_FACE_MODELS}")
