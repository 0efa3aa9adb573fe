/*
 * Builds the message from kind and detail; Library gets no prefix because its detail is already a
 * finished text.
 */
#include "core/tags/index_error.h"

namespace vornelic::tags {

std::string TagIndexError::display() const {
  switch (kind_) {
    case Kind::Database: return "database error: " + detail_;
    case Kind::Library: return detail_;
    case Kind::BadAssetId: return "stored asset id is not a UUID: " + detail_;
    case Kind::Job: return "tagging job failed: " + detail_;
  }
  return detail_;
}

}  // namespace vornelic::tags
