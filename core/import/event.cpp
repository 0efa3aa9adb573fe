/*
 * Builds the events of an import run, counts them and writes them out as JSON or as debug text.
 * One event type serves all kinds, so the kind decides which fields mean something; each factory
 * sets just those, and the writers and `asset` switch on the kind before they read them. `record`
 * adds one event at a time to the running totals, which `finished` then carries.
 */
#include "core/import/event.h"

#include <fmt/format.h>

#include "core/util/file_io.h"

namespace vornelic::import {
namespace {

using Json = nlohmann::ordered_json;

// These strings are the "type" values in the JSON, so changing one changes what readers of the
// events see. The switch has no default, which lets a compiler point out a kind without a tag.
const char* tag(ImportEvent::Kind kind) {
  switch (kind) {
    case ImportEvent::Kind::Scanning: return "scanning";
    case ImportEvent::Kind::Started: return "started";
    case ImportEvent::Kind::FileStarted: return "file_started";
    case ImportEvent::Kind::FileImported: return "file_imported";
    case ImportEvent::Kind::FileRestored: return "file_restored";
    case ImportEvent::Kind::FileSkipped: return "file_skipped";
    case ImportEvent::Kind::FileFailed: return "file_failed";
    case ImportEvent::Kind::FileNotMedia: return "file_not_media";
    case ImportEvent::Kind::Finished: return "finished";
  }
  return "";
}

const char* debug_name(ImportEvent::Kind kind) {
  switch (kind) {
    case ImportEvent::Kind::Scanning: return "Scanning";
    case ImportEvent::Kind::Started: return "Started";
    case ImportEvent::Kind::FileStarted: return "FileStarted";
    case ImportEvent::Kind::FileImported: return "FileImported";
    case ImportEvent::Kind::FileRestored: return "FileRestored";
    case ImportEvent::Kind::FileSkipped: return "FileSkipped";
    case ImportEvent::Kind::FileFailed: return "FileFailed";
    case ImportEvent::Kind::FileNotMedia: return "FileNotMedia";
    case ImportEvent::Kind::Finished: return "Finished";
  }
  return "";
}

// JSON quoting escapes quotes, backslashes and control characters. The replace handler puts U+FFFD
// in place of invalid UTF-8, where the library's default would throw, so a path with odd bytes can
// still be printed.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

ImportEvent ImportEvent::started(std::uint64_t total) {
  ImportEvent e;
  e.kind = Kind::Started;
  e.total_files = total;
  return e;
}
ImportEvent ImportEvent::file_started(std::string path) {
  ImportEvent e;
  e.kind = Kind::FileStarted;
  e.path = std::move(path);
  return e;
}
// An empty warning means there is none; both writers then leave the field out.
ImportEvent ImportEvent::imported(std::string asset_id, std::string path, std::string asset_kind,
                                  std::string warning) {
  ImportEvent e;
  e.kind = Kind::FileImported;
  e.asset_id = std::move(asset_id);
  e.path = std::move(path);
  e.asset_kind = std::move(asset_kind);
  e.warning = std::move(warning);
  return e;
}
ImportEvent ImportEvent::restored(std::string asset_id, std::string path) {
  ImportEvent e;
  e.kind = Kind::FileRestored;
  e.asset_id = std::move(asset_id);
  e.path = std::move(path);
  return e;
}
// The id is that of the asset already in the library. It shares the field `asset_id` with imported
// and restored files, which lets `asset` treat the three alike.
ImportEvent ImportEvent::skipped(std::string path, std::string existing_asset_id) {
  ImportEvent e;
  e.kind = Kind::FileSkipped;
  e.path = std::move(path);
  e.asset_id = std::move(existing_asset_id);
  return e;
}
ImportEvent ImportEvent::failed(std::string path, std::string error) {
  ImportEvent e;
  e.kind = Kind::FileFailed;
  e.path = std::move(path);
  e.error = std::move(error);
  return e;
}
ImportEvent ImportEvent::not_media(std::string path) {
  ImportEvent e;
  e.kind = Kind::FileNotMedia;
  e.path = std::move(path);
  return e;
}
ImportEvent ImportEvent::finished(const ImportStats& stats) {
  ImportEvent e;
  e.kind = Kind::Finished;
  e.stats = stats;
  return e;
}

// Decided by the kind, not by whether the id is empty. Skipped files count too, so an auto-album
// also receives files that the library already had.
std::optional<std::string> ImportEvent::asset() const {
  if (kind == Kind::FileImported || kind == Kind::FileRestored || kind == Kind::FileSkipped) return asset_id;
  return std::nullopt;
}

void record(ImportStats& stats, const ImportEvent& event) {
  switch (event.kind) {
    case ImportEvent::Kind::FileImported:
      // The conditional picks the counter itself, which is then raised. Any asset kind other than
      // exactly "video" counts as a photo.
      ++(event.asset_kind == "video" ? stats.imported_videos : stats.imported_photos);
      break;
    case ImportEvent::Kind::FileRestored: ++stats.restored; break;
    case ImportEvent::Kind::FileSkipped: ++stats.skipped; break;
    case ImportEvent::Kind::FileFailed: ++stats.failed; break;
    case ImportEvent::Kind::FileNotMedia: ++stats.not_media; break;
    // The remaining kinds say nothing about how a file ended. `total_files` and `cancelled` are
    // not counted from events here.
    default: break;
  }
}

Json to_json(const ImportStats& s) {
  Json out = Json::object();
  out["total_files"] = s.total_files;
  out["imported_photos"] = s.imported_photos;
  out["imported_videos"] = s.imported_videos;
  out["restored"] = s.restored;
  out["skipped"] = s.skipped;
  out["failed"] = s.failed;
  out["not_media"] = s.not_media;
  out["cancelled"] = s.cancelled;
  return out;
}

Result<Json, std::string> to_json(const ImportEvent& e) {
  using K = ImportEvent::Kind;
  // JSON text must be UTF-8, while a Linux path may hold any bytes, so such an event is refused
  // here instead of throwing later when it is dumped. The three kinds exempted carry no path.
  if (e.kind != K::Scanning && e.kind != K::Started && e.kind != K::Finished && !util::is_valid_utf8(e.path))
    return fail(std::string("path contains invalid UTF-8 characters"));
  Json out = Json::object();
  // ordered_json keeps the order of insertion, so "type" comes first and the fields follow as they
  // are set below.
  out["type"] = tag(e.kind);
  switch (e.kind) {
    case K::Scanning: break;
    case K::Started: out["total_files"] = e.total_files; break;
    case K::FileStarted:
    case K::FileNotMedia: out["path"] = e.path; break;
    case K::FileImported:
      out["asset_id"] = e.asset_id;
      out["path"] = e.path;
      out["asset_kind"] = e.asset_kind;
      // The key is absent when there is no warning, so a reader must not expect it.
      if (!e.warning.empty()) out["warning"] = e.warning;
      break;
    case K::FileRestored:
      out["asset_id"] = e.asset_id;
      out["path"] = e.path;
      break;
    case K::FileSkipped:
      out["path"] = e.path;
      // Same field as for an imported file but under another key, since this asset was there
      // before.
      out["existing_asset_id"] = e.asset_id;
      break;
    case K::FileFailed:
      out["path"] = e.path;
      out["error"] = e.error;
      break;
    case K::Finished: out["stats"] = to_json(e.stats); break;
  }
  return out;
}

// Doubled braces are fmt's escape for a single one: zero counts begin "ImportStats { total_files:
// 0, imported_photos: 0".
std::string debug_text(const ImportStats& s) {
  return fmt::format(
      "ImportStats {{ total_files: {}, imported_photos: {}, imported_videos: {}, restored: {}, skipped: {}, failed: {}, "
      "not_media: {}, cancelled: {} }}",
      s.total_files, s.imported_photos, s.imported_videos, s.restored, s.skipped, s.failed, s.not_media, s.cancelled);
}

// Unlike the JSON this cannot be refused for a bad path, because `quoted` replaces invalid bytes.
// Ids are printed bare, other texts in quotes: a skipped a.jpg with the id 7 gives FileSkipped {
// path: "a.jpg", existing_asset_id: 7 }.
std::string debug_text(const ImportEvent& e) {
  using K = ImportEvent::Kind;
  const std::string name = debug_name(e.kind);
  switch (e.kind) {
    case K::Scanning: return name;
    case K::Started: return fmt::format("{} {{ total_files: {} }}", name, e.total_files);
    case K::FileStarted:
    case K::FileNotMedia: return fmt::format("{} {{ path: {} }}", name, quoted(e.path));
    case K::FileImported:
      if (!e.warning.empty())
        return fmt::format("{} {{ asset_id: {}, path: {}, asset_kind: {}, warning: {} }}", name, e.asset_id,
                           quoted(e.path), quoted(e.asset_kind), quoted(e.warning));
      return fmt::format("{} {{ asset_id: {}, path: {}, asset_kind: {} }}", name, e.asset_id, quoted(e.path),
                         quoted(e.asset_kind));
    case K::FileRestored: return fmt::format("{} {{ asset_id: {}, path: {} }}", name, e.asset_id, quoted(e.path));
    case K::FileSkipped:
      return fmt::format("{} {{ path: {}, existing_asset_id: {} }}", name, quoted(e.path), e.asset_id);
    case K::FileFailed: return fmt::format("{} {{ path: {}, error: {} }}", name, quoted(e.path), quoted(e.error));
    case K::Finished: return fmt::format("{} {{ stats: {} }}", name, debug_text(e.stats));
  }
  return name;
}

}  // namespace vornelic::import
