vornelic_test_models(tests_mlrt mlrt)

# Libraries that load but are not a usable runtime.
foreach(fake old_runtime no_entry)
  add_library(mlrt_fake_${fake} MODULE ${CMAKE_CURRENT_LIST_DIR}/fakes/${fake}.c)
  set_target_properties(mlrt_fake_${fake} PROPERTIES PREFIX "" OUTPUT_NAME ${fake}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/mlrt_fakes)
  add_dependencies(tests_mlrt mlrt_fake_${fake})
endforeach()
target_compile_definitions(tests_mlrt PRIVATE
  VORNELIC_FAKE_OLD_RUNTIME="$<TARGET_FILE:mlrt_fake_old_runtime>"
  VORNELIC_FAKE_NO_ENTRY="$<TARGET_FILE:mlrt_fake_no_entry>")
