#include "core/thumb_cache/raw_bridge_link.h"

#include "core/thumb_cache/rawbridge_client.h"

namespace vornelic::thumb_cache {
namespace {

// A failure of the bridge on this file is a decode failure; a missing or
// unusable bridge makes RAW decoding unavailable.
RawBridgeFailure failure_of(const rawbridge_client::RawBridgeError& error) {
  return RawBridgeFailure{error.kind() == rawbridge_client::RawBridgeError::Kind::Bridge,
                          error.display()};
}

template <class T>
Result<T, RawBridgeFailure> linked(Result<T, rawbridge_client::RawBridgeError> result) {
  if (!result) return fail(failure_of(result.error()));
  return std::move(*result);
}

}  // namespace

const RawBridgeLink& default_raw_bridge_link() {
  static const RawBridgeLink link{
      [](Bytes bytes) { return linked(rawbridge_client::decode(bytes)); },
      [](Bytes bytes) { return linked(rawbridge_client::preview(bytes)); },
      [](Bytes bytes) { return linked(rawbridge_client::dimensions(bytes)); },
  };
  return link;
}

}  // namespace vornelic::thumb_cache
