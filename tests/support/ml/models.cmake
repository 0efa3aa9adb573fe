# Generated test models. vornelic_test_models(<test target> <feature>) runs
# tests/support/ml/<feature>_models.py at build time, which writes every model
# of its MODELS into ${VORNELIC_TEST_MODELS_DIR}/<feature>/<name>.onnx; the test
# target is built after them. Tests find a model with
# vornelic::testing::test_model("<feature>", "<name>") (tests/support/ml_fixture.h).
set(VORNELIC_TEST_MODELS_DIR ${PROJECT_BINARY_DIR}/test_models)
# Debian's python3-onnx is installed for the system interpreter only.
set(VORNELIC_ONNX_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the onnx module, for the test models")
set(VORNELIC_ONNX_GEN ${CMAKE_CURRENT_LIST_DIR}/onnx_gen.py)

# Several test targets may use one feature's models; they are generated once.
function(vornelic_test_models target feature)
  if(NOT TARGET vornelic_test_models_${feature})
    set(script ${PROJECT_SOURCE_DIR}/tests/support/ml/${feature}_models.py)
    set(out ${VORNELIC_TEST_MODELS_DIR}/${feature})
    add_custom_command(OUTPUT ${out}/.generated
      COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support/ml
              ${VORNELIC_ONNX_PYTHON} ${script} ${out}
      DEPENDS ${script} ${VORNELIC_ONNX_GEN}
      COMMENT "Generating the ${feature} test models"
      VERBATIM)
    add_custom_target(vornelic_test_models_${feature} DEPENDS ${out}/.generated)
  endif()
  add_dependencies(${target} vornelic_test_models_${feature})
endfunction()
