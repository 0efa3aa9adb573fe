# cmake -DPACK=<pack file> -DHEADER=<header> -P PinBasemap.cmake: the pack's
# SHA-256 and size as constants; the header is rewritten only when they change.
file(SHA256 ${PACK} digest)
file(SIZE ${PACK} size)
file(CONFIGURE OUTPUT ${HEADER} CONTENT "#pragma once
// Generated from the built offline basemap (cmake/WorldBasemap.cmake).
#include <cstdint>
#include <string_view>
namespace vornelic::app {
inline constexpr std::string_view kBundledPackSha256 = \"${digest}\";
inline constexpr std::uint64_t kBundledPackSize = ${size};
}
")
