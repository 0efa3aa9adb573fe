target_link_libraries(tests_shell PRIVATE vornelic_shell)
# The page takes binary replies through the program's web process extension.
add_dependencies(tests_shell vornelic_webext)
target_compile_definitions(tests_shell PRIVATE VORNELIC_WEBEXT_DIR="$<TARGET_FILE_DIR:vornelic-app>/webext")
