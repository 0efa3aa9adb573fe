find_package(ZLIB REQUIRED)
target_link_libraries(tests_thumb_cache PRIVATE ZLIB::ZLIB)
