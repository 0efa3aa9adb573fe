vornelic_test_models(tests_tags tags)
