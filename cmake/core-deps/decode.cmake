# Still-image decoders (core/thumb_cache) and HEIF decoding (heif/). The codec
# target is global so that tests/fuzz can build the decoders again with coverage.
pkg_check_modules(VORNELIC_DECODE REQUIRED IMPORTED_TARGET GLOBAL
  libjpeg libpng libtiff-4 libwebp libwebpdemux libjxl libheif librsvg-2.0 cairo)
find_package(GIF REQUIRED)

file(GLOB VORNELIC_HEIF_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/heif/*.cpp)
target_sources(vornelic_core PRIVATE ${VORNELIC_HEIF_SOURCES})
target_link_libraries(vornelic_core PRIVATE PkgConfig::VORNELIC_DECODE GIF::GIF)
