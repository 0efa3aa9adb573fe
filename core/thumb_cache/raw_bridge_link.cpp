#include "core/thumb_cache/raw_bridge_link.h"

namespace vornelic::thumb_cache {
namespace {

// Until the bridge client is part of the program, every RAW operation reports the
// component as missing, the same way a program without the bridge library does.
RawBridgeFailure missing() {
  return RawBridgeFailure{false, "RAW decoder component is missing: RAW support is not available in this build"};
}

}  // namespace

const RawBridgeLink& default_raw_bridge_link() {
  static const RawBridgeLink link{
      [](Bytes) -> Result<RgbaImage, RawBridgeFailure> { return fail(missing()); },
      [](Bytes) -> Result<std::string, RawBridgeFailure> { return fail(missing()); },
      [](Bytes) -> Result<std::pair<std::uint32_t, std::uint32_t>, RawBridgeFailure> { return fail(missing()); },
  };
  return link;
}

}  // namespace vornelic::thumb_cache
