#pragma once
// OcrIndexError: the error of the stored text pages, the recognition pass and
// the text commands, with its fixed display texts.
#include <cstdint>
#include <string>
#include <utility>

#include "core/library/db/error.h"
#include "core/library/error.h"
#include "core/util/uuid.h"

namespace vornelic::ocr {

class OcrIndexError {
 public:
  enum class Kind { Database, Library, BadAssetId, MalformedQuad, Job, NonFiniteLine };

  static OcrIndexError database(std::string cause) { return OcrIndexError(Kind::Database, std::move(cause)); }
  static OcrIndexError library(const library::LibraryError& error) {
    return OcrIndexError(Kind::Library, error.display());
  }
  static OcrIndexError bad_asset_id(std::string stored) { return OcrIndexError(Kind::BadAssetId, std::move(stored)); }
  static OcrIndexError malformed_quad(const Uuid& asset, std::int64_t line) {
    OcrIndexError e(Kind::MalformedQuad, {});
    e.asset_ = asset;
    e.line_ = line;
    return e;
  }
  static OcrIndexError job(std::string cause) { return OcrIndexError(Kind::Job, std::move(cause)); }
  // A page to be stored holds a number that is not finite: stored, it could
  // never be read back.
  static OcrIndexError non_finite_line(const Uuid& asset, std::int64_t line) {
    OcrIndexError e(Kind::NonFiniteLine, {});
    e.asset_ = asset;
    e.line_ = line;
    return e;
  }

  // The one conversion of a failed catalog call.
  OcrIndexError(const library::db::DbError& error) : OcrIndexError(database(error.display())) {}

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  OcrIndexError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  Uuid asset_{};
  std::int64_t line_ = 0;
};

}  // namespace vornelic::ocr
