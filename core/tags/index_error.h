#pragma once
// TagIndexError: the error of the tagging pass and the tag commands, with its
// fixed display texts.
#include <string>
#include <utility>

#include "core/library/db/error.h"
#include "core/library/error.h"

namespace vornelic::tags {

class TagIndexError {
 public:
  enum class Kind { Database, Library, BadAssetId, Job };

  static TagIndexError database(std::string cause) { return TagIndexError(Kind::Database, std::move(cause)); }
  static TagIndexError library(const library::LibraryError& error) {
    return TagIndexError(Kind::Library, error.display());
  }
  static TagIndexError bad_asset_id(std::string stored) { return TagIndexError(Kind::BadAssetId, std::move(stored)); }
  static TagIndexError job(std::string cause) { return TagIndexError(Kind::Job, std::move(cause)); }

  // The one conversion of a failed catalog call.
  TagIndexError(const library::db::DbError& error) : TagIndexError(database(error.display())) {}

  Kind kind() const { return kind_; }
  // "database error: …", the library error's own text, "stored asset id is not
  // a UUID: …", "tagging job failed: …".
  std::string display() const;

 private:
  TagIndexError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace vornelic::tags
