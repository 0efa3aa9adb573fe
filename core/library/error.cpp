/*
 * Builds the layer's errors and turns them into text. A factory sets the kind and fills just the
 * fields that kind uses, leaving the rest at their defaults. display() and debug() then switch on
 * the kind and read those same fields, so a new kind needs a case in both, and a factory that
 * skips a field would show up there as an empty text or a zero.
 */
#include "core/library/error.h"

#include "core/util/file_io.h"

namespace vornelic::library {

// Works on the path's native bytes. The result is for showing only: once a byte has been replaced,
// the text no longer names the same file.
std::string display_path(const std::filesystem::path& path) { return util::lossy_utf8(path.native()); }

// No path is involved; a capacity of 5 displays as "5 bytes is not an offered size of the
// thumbnail cache".
LibraryError LibraryError::thumb_cache_capacity_not_offered(std::uint64_t capacity_bytes) {
  LibraryError e(Kind::ThumbCacheCapacityNotOffered);
  e.capacity_bytes_ = capacity_bytes;
  return e;
}
LibraryError LibraryError::device_malformed(std::filesystem::path path, std::string source) {
  LibraryError e(Kind::DeviceMalformed);
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}
LibraryError LibraryError::incompatible(std::filesystem::path path, std::uint32_t schema_version) {
  LibraryError e(Kind::Incompatible);
  e.path_ = std::move(path);
  e.schema_version_ = schema_version;
  return e;
}
// Both arguments have the same type, so swapping them compiles and yields a message with the two
// paths reversed. The root comes first.
LibraryError LibraryError::path_outside_root(std::filesystem::path root, std::filesystem::path path) {
  LibraryError e(Kind::PathOutsideRoot);
  e.root_ = std::move(root);
  e.path_ = std::move(path);
  return e;
}
LibraryError LibraryError::manifest_malformed(std::filesystem::path path, std::string source) {
  LibraryError e(Kind::ManifestMalformed);
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}
LibraryError LibraryError::manifest_encode(std::string source) {
  LibraryError e(Kind::ManifestEncode);
  e.source_ = std::move(source);
  return e;
}
LibraryError LibraryError::op_encode(std::string source) {
  LibraryError e(Kind::OpEncode);
  e.source_ = std::move(source);
  return e;
}
// Keeps the cause in two forms: io_ for callers that test it, as is_not_found() does, and source_
// as the text both printers use.
LibraryError LibraryError::io(std::filesystem::path path, IoError source) {
  LibraryError e(Kind::Io);
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  // Read from e.io_ because source was moved from on the line above.
  e.source_ = e.io_.display();
  return e;
}
LibraryError LibraryError::share_unreachable(std::filesystem::path path) {
  LibraryError e(Kind::ShareUnreachable);
  e.path_ = std::move(path);
  return e;
}
// The implicit conversion from db::DbError ends up here with the error's display text, so SQLite's
// numeric code survives only if that text contains it.
LibraryError LibraryError::database(std::string source) {
  LibraryError e(Kind::Database);
  e.source_ = std::move(source);
  return e;
}
LibraryError LibraryError::migration(std::string source) {
  LibraryError e(Kind::Migration);
  e.source_ = std::move(source);
  return e;
}

// Texts with a source put it last, after a colon, so the wrapped error's own words end the
// sentence.
std::string LibraryError::display() const {
  switch (kind_) {
    case Kind::HomeUnresolvable:
      return "could not resolve the user home directory";
    case Kind::LocalDataDirUnresolvable:
      return "could not resolve this computer's local data directory";
    case Kind::ThumbCacheDirUnresolvable:
      return "could not resolve this computer's cache directory for thumbnails";
    case Kind::ThumbCacheCapacityNotOffered:
      return std::to_string(capacity_bytes_) + " bytes is not an offered size of the thumbnail cache";
    case Kind::DeviceMalformed:
      return "device identity at " + display_path(path_) + " is malformed: " + source_;
    case Kind::Incompatible:
      return "library at " + display_path(path_) + " declares incompatible schema version " +
             std::to_string(schema_version_);
    // Names the offending path first and the root second, the reverse of the factory's and
    // debug()'s order.
    case Kind::PathOutsideRoot:
      return "path " + display_path(path_) + " is not under library root " + display_path(root_);
    case Kind::ManifestMalformed:
      return "library manifest at " + display_path(path_) + " is malformed: " + source_;
    case Kind::ManifestEncode:
      return "failed to encode library manifest: " + source_;
    case Kind::OpEncode:
      return "failed to encode an op of the change log: " + source_;
    case Kind::Io:
      return "io error at " + display_path(path_) + ": " + source_;
    case Kind::ShareUnreachable:
      return "the library folder " + display_path(path_) + " isn't reachable";
    case Kind::Database:
      return "database error: " + source_;
    case Kind::Migration:
      return "migration error: " + source_;
    case Kind::ClockExhausted:
      return "this device's change clock stands at the end of its range and cannot advance; changes are not recorded";
  }
  // Reached only if kind_ holds a value outside the enum. Having no default case lets the compiler
  // warn when a new kind is left out of the switch.
  return {};
}

// Writes the variant name, then its fields in braces, for example Incompatible { path: "/lib",
// schema_version: 7 }. Kinds without fields print the bare name.
std::string LibraryError::debug() const {
  // Paths go through display_path, so a log record stays valid UTF-8 whatever bytes the path
  // holds.
  auto q = [](const std::filesystem::path& p) { return "\"" + display_path(p) + "\""; };
  auto s = [](const std::string& t) { return "\"" + t + "\""; };
  switch (kind_) {
    case Kind::HomeUnresolvable: return "HomeUnresolvable";
    case Kind::LocalDataDirUnresolvable: return "LocalDataDirUnresolvable";
    case Kind::ThumbCacheDirUnresolvable: return "ThumbCacheDirUnresolvable";
    case Kind::ThumbCacheCapacityNotOffered:
      return "ThumbCacheCapacityNotOffered { capacity_bytes: " + std::to_string(capacity_bytes_) + " }";
    case Kind::DeviceMalformed: return "DeviceMalformed { path: " + q(path_) + ", source: " + s(source_) + " }";
    case Kind::Incompatible:
      return "Incompatible { path: " + q(path_) + ", schema_version: " + std::to_string(schema_version_) + " }";
    case Kind::PathOutsideRoot: return "PathOutsideRoot { root: " + q(root_) + ", path: " + q(path_) + " }";
    case Kind::ManifestMalformed:
      return "ManifestMalformed { path: " + q(path_) + ", source: " + s(source_) + " }";
    case Kind::ManifestEncode: return "ManifestEncode { source: " + s(source_) + " }";
    case Kind::OpEncode: return "OpEncode { source: " + s(source_) + " }";
    case Kind::Io: return "Io { path: " + q(path_) + ", source: " + s(source_) + " }";
    case Kind::ShareUnreachable: return "ShareUnreachable { path: " + q(path_) + " }";
    case Kind::Database: return "Database { source: " + s(source_) + " }";
    case Kind::Migration: return "Migration { source: " + s(source_) + " }";
    case Kind::ClockExhausted: return "ClockExhausted";
  }
  return {};
}

}  // namespace vornelic::library
