# The analysis cases run the passes with the generated models.
vornelic_test_models(tests_sync tags)
vornelic_test_models(tests_sync ocr)
vornelic_test_models(tests_sync sync)
