/*
 * Builds a DecodeError's display text from a prefix chosen by kind plus the payload; Failed and
 * Image read the same.
 */
#include "core/thumb_cache/decode_error.h"

namespace vornelic::thumb_cache {

std::string DecodeError::display() const {
  switch (kind_) {
    case Kind::Unavailable: return "decoder unavailable: " + text_;
    case Kind::Failed:
    case Kind::Image: return "decode failed: " + text_;
    case Kind::Io: return "io error during decode: " + text_;
  }
  return text_;
}

}  // namespace vornelic::thumb_cache
