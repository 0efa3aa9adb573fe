# core/exif: EXIF through exiv2 (HEIF/AVIF items found through libheif, linked by decode.cmake).
pkg_check_modules(VORNELIC_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
target_link_libraries(vornelic_core PRIVATE PkgConfig::VORNELIC_EXIV2)
