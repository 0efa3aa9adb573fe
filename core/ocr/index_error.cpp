/*
 * Turns an index error into its display text, chosen by kind. Kinds built from a cause print that
 * cause, most behind a fixed prefix, while the two line kinds print the asset id and line number.
 */
#include "core/ocr/index_error.h"

namespace vornelic::ocr {

std::string OcrIndexError::display() const {
  switch (kind_) {
    case Kind::Database: return "database error: " + detail_;
    case Kind::Library: return detail_;
    case Kind::BadAssetId: return "stored asset id is not a UUID: " + detail_;
    case Kind::MalformedQuad:
      return "stored quad of asset " + asset_.to_string() + " line " + std::to_string(line_) + " is malformed";
    case Kind::Job: return "recognition job failed: " + detail_;
    case Kind::NonFiniteLine:
      return "line " + std::to_string(line_) + " of the text of asset " + asset_.to_string() +
             " has a number that is not finite";
  }
  return detail_;
}

}  // namespace vornelic::ocr
