# Catalog repair reads HEIF/HEIC/AVIF image sizes through libheif (container only).
pkg_check_modules(VORNELIC_CATALOG_HEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(vornelic_core PRIVATE PkgConfig::VORNELIC_CATALOG_HEIF)
