#pragma once
// LibraryError: the one error of the catalog and library layer. Its display texts
// are what the interface shows when a library command fails.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/library/db/error.h"
#include "core/util/io_error.h"

namespace vornelic::library {

class LibraryError {
 public:
  enum class Kind {
    HomeUnresolvable,
    LocalDataDirUnresolvable,
    ThumbCacheDirUnresolvable,
    ThumbCacheCapacityNotOffered,
    DeviceMalformed,
    Incompatible,
    PathOutsideRoot,
    ManifestMalformed,
    ManifestEncode,
    OpEncode,
    Io,
    ShareUnreachable,
    Database,
    Migration,
    ClockExhausted,
  };

  static LibraryError home_unresolvable() { return LibraryError(Kind::HomeUnresolvable); }
  static LibraryError local_data_dir_unresolvable() { return LibraryError(Kind::LocalDataDirUnresolvable); }
  static LibraryError thumb_cache_dir_unresolvable() { return LibraryError(Kind::ThumbCacheDirUnresolvable); }
  static LibraryError thumb_cache_capacity_not_offered(std::uint64_t capacity_bytes);
  static LibraryError device_malformed(std::filesystem::path path, std::string source);
  static LibraryError incompatible(std::filesystem::path path, std::uint32_t schema_version);
  static LibraryError path_outside_root(std::filesystem::path root, std::filesystem::path path);
  static LibraryError manifest_malformed(std::filesystem::path path, std::string source);
  static LibraryError manifest_encode(std::string source);
  static LibraryError op_encode(std::string source);
  static LibraryError io(std::filesystem::path path, IoError source);
  static LibraryError share_unreachable(std::filesystem::path path);
  static LibraryError database(std::string source);
  static LibraryError migration(std::string source);
  // The stored clock stands at the top of its range: no later reading exists.
  static LibraryError clock_exhausted() { return LibraryError(Kind::ClockExhausted); }

  // The one conversion of a failed SQLite call: a database error. Implicit, so that
  // VORNELIC_TRY and fail() pass a db::DbError up from any function returning
  // LibraryError without a wrapper at each call.
  LibraryError(const db::DbError& error) : LibraryError(database(error.display())) {}

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& root() const { return root_; }
  std::uint32_t schema_version() const { return schema_version_; }
  std::uint64_t capacity_bytes() const { return capacity_bytes_; }
  const IoError& io_source() const { return io_; }
  // The wrapped error's display text (JSON, database or migration error).
  const std::string& source() const { return source_; }

  bool is_not_found() const { return kind_ == Kind::Io && io_.is_not_found(); }

  std::string display() const;
  std::string debug() const;  // for log records: variant name and fields

 private:
  explicit LibraryError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::filesystem::path path_;
  std::filesystem::path root_;
  std::uint32_t schema_version_ = 0;
  std::uint64_t capacity_bytes_ = 0;
  IoError io_;
  std::string source_;
};

// A path in its display form: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace vornelic::library
