vornelic_test_models(tests_ocr ocr)
