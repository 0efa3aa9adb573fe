# The map's upstream requests and the downloader (libcurl; their shared set-up is
# core/util/curl_setup), the map's stored resources (zlib's gzip streams).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
target_link_libraries(vornelic_core PRIVATE PkgConfig::CURL PkgConfig::ZLIB)
# The downloader takes the inference runtime out of its archive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(vornelic_core PRIVATE PkgConfig::LIBARCHIVE)
