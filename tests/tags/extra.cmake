vornelic_test_models(tests_tags tags)
add_test(NAME BuildRules.LabelEmbeddingsFileIsChecked
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/label_file_check.py ${CMAKE_COMMAND}
    ${PROJECT_SOURCE_DIR}/cmake/LabelEmbeddings.cmake ${PROJECT_SOURCE_DIR}/tag/data/vocabulary.tsv
    ${VORNELIC_TEST_MODELS_DIR}/tags/labels.bin)
