#pragma once
// What RawDecoder needs of the RAW bridge: develop, embedded preview, developed
// size. RawDecoder holds one of these; the default one talks to the bridge client.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

struct RawBridgeFailure {
  // true: the bridge itself failed on this file (its text is reported as a decode
  // failure); false: the bridge is missing or unusable (reported as unavailable).
  bool from_bridge = false;
  std::string text;  // the bridge error's display text
};

struct RawBridgeLink {
  std::function<Result<RgbaImage, RawBridgeFailure>(Bytes)> decode;
  std::function<Result<std::string, RawBridgeFailure>(Bytes)> preview;  // JPEG file bytes
  std::function<Result<std::pair<std::uint32_t, std::uint32_t>, RawBridgeFailure>(Bytes)> dimensions;
};

// The process's link to the RAW bridge client.
const RawBridgeLink& default_raw_bridge_link();

}  // namespace vornelic::thumb_cache
