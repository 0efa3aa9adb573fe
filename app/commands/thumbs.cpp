// The thumbnail scheme and the thumbnail storage commands.
#include "app/commands/thumbs.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "app/args.h"
#include "app/commands/commands.h"
#include "core/compute/job.h"
#include "core/library/library.h"
#include "core/library/open.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/query/asset_image.h"
#include "core/query/content_hash.h"
#include "core/query/missing_video_thumbs.h"
#include "core/query/video_thumbs.h"
#include "core/runtime/runtime.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/thumb_store.h"

namespace vornelic::app::thumbs {
namespace {

using file_schemes::Response;
// Serves thumbnail requests from the page and lets commands manage the thumbnail store. A request
// is resolved to a key inside the library's hidden folder and read through the store; when it is
// not there, a 512 thumbnail is rendered from the original and read again. The commands list
// videos lacking thumbnails, accept finished tiers for them, report or change the cache capacity,
// and prefetch. Serving, capacity and prefetch share the one thumbs store that the library holds.
constexpr std::string_view kTarget = "vornelic_app_lib::commands::thumbs";

// A read failure: a path that tried to leave the root stays a refusal.
Response read_failure(const thumb_cache::ShareReadError& error) {
  if (file_schemes::status_for(error.io_error()) == 403) return Response::failure(403);
  log::warn(kTarget, "could not read a thumbnail from the share", {{"error", error.display()}});
  return Response::failure(500);
}

Response served(std::string bytes) {
  Response response;
  response.content_type = "image/webp";
  response.body = std::move(bytes);
  return response;
}

// A missing 512 thumbnail of a photo is made again from its original.
Response regenerate(library::Library& library, const std::string& key) {
  // Only the 512 size is made here; a key that does not parse or names another size is answered
  // 404 without touching the catalog.
  auto parsed = parse_thumb_path(key);
  if (!parsed || parsed->size != thumb_cache::kThumbEdge) return Response::failure(404);
  auto asset = query::content_hash::asset_with_hash(library, parsed->hash);
  if (!asset) {
    log::warn(kTarget, "could not look up the asset of a missing thumbnail", {{"error", asset.error().display()}});
    return Response::failure(404);
  }
  if (!*asset) return Response::failure(404);
  const std::string& id = **asset;
  {
    // Held while the original is loaded and decoded and the render is waited for; the enclosing
    // block releases it before the thumbnail is read back.
    auto permit = library.thumbs->share_permit();
    auto decoded = [&]() -> Result<util::RgbaImage, std::string> {
      auto original = VORNELIC_TRY(query::asset_image::load_asset_image(library, id));
      return thumb_cache::decode_bytes_for_thumbnail(original.bytes, original.path, original.orientation);
    }();
    if (!decoded) {
      log::warn(kTarget, "could not generate a missing thumbnail", {{"asset", id}, {"error", decoded.error()}});
      return Response::failure(404);
    }
    const auto destination = library::thumbnail_path(library.root, parsed->hash, thumb_cache::kThumbEdge);
    // Waits for the background pool, never for a thread of the blocking pool it runs on.
    auto rendered = compute::wait_on_pool(compute::background_pool(), [&] {
      return thumb_cache::render_thumbnail(*decoded, library.root, destination);
    });
    if (!rendered) return Response::failure(500);  // the job was lost
    // The outer result says whether the job ran, the inner one whether the file was written, so
    // both are checked before reading it.
    if (!*rendered) {
      log::warn(kTarget, "could not write a missing thumbnail", {{"asset", id}, {"error", rendered->error()}});
      return Response::failure(500);
    }
  }
  auto bytes = library.thumbs->read(key);
  if (bytes) return served(std::move(*bytes));
  if (bytes.error().kind() == thumb_cache::ShareReadError::Kind::NotFound) return Response::failure(404);
  return read_failure(bytes.error());
}

}  // namespace

// Splits a key into exactly three segments and takes hash and size from the last. For
// thumbnails/ab/HASH.512.webp, dropping .webp leaves HASH.512, and the first dot parts the hash
// from 512. The middle segment is not compared with the hash, so callers must not rely on it.
std::optional<ThumbName> parse_thumb_path(std::string_view key) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = key.find('/', start);
    segments.push_back(key.substr(start, slash == key.npos ? key.npos : slash - start));
    if (slash == key.npos) break;
    start = slash + 1;
  }
  if (segments.size() != 3 || segments[0] != "thumbnails") return std::nullopt;
  std::string_view last = segments[2];
  if (last.size() <= 5 || !last.ends_with(".webp")) return std::nullopt;
  last.remove_suffix(5);
  const std::size_t dot = last.find('.');
  if (dot == last.npos) return std::nullopt;
  auto hash = hash::ContentHash::from_hex(last.substr(0, dot));
  std::string_view number = last.substr(dot + 1);
  // One leading plus is accepted, so +512 reads as 512; from_chars would not take it itself.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (!hash || number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t size = 0;
  // The digits are already checked, so what can fail here is range: 4294967295 passes, while
  // 4294967296 does not fit 32 bits and gives nullopt.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), size);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return ThumbName{*hash, size};
}

// Answers 404 without a library and 403 when the URI or the path it names does not lead into the
// hidden folder; only a key that passes both checks reaches the store.
Response protocol_handler(const LibraryState& state, std::string_view uri) {
  // The request keeps its library even when the user switches meanwhile.
  auto library = state.library();
  if (!library) return Response::failure(404);
  auto file = file_schemes::requested_file(uri);
  if (!file) return Response::failure(403);
  auto key = library::paths::hidden_folder_components(library->root, *file);
  if (!key) return Response::failure(403);
  auto bytes = library->thumbs->read(*key);
  if (bytes) return served(std::move(*bytes));
  // Io errors end here; any other kind goes on to regenerate, which may still answer 404.
  if (bytes.error().kind() == thumb_cache::ShareReadError::Kind::Io) return read_failure(bytes.error());
  return regenerate(*library, *key);
}

}  // namespace vornelic::app::thumbs

namespace vornelic::app::commands {
namespace {

Json storage_status(const thumb_cache::StorageFigures& figures) {
  Json out = Json::object();
  out["volume_kind"] = figures.network ? "network" : "local";
  out["used_bytes"] = figures.used_bytes;
  out["capacity_bytes"] = figures.capacity_bytes;
  Json options = Json::array();
  // The same list thumb_storage_set_capacity checks against, so every value offered here passes
  // that check.
  for (std::uint64_t offered : library::open::kThumbCacheCapacities) options.push_back(offered);
  out["capacity_options_bytes"] = std::move(options);
  return out;
}

Result<std::string, std::string> read_bytes(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // Each element must be an integer from 0 to 255; the cast keeps its bits, so 200 is stored as
    // byte 0xC8 even where char is signed. One bad element fails the whole read.
    out.push_back(static_cast<char>(VORNELIC_TRY(json::wording::read_integer<std::uint8_t>(b, "u8"))));
  }
  return out;
}

// One tier: {"size", "bytes", "width", "height"} (other members ignored) or the
// four values in that order.
Result<thumb_cache::VideoThumbPayload, std::string> read_tier(const Json& tier) {
  static constexpr std::string_view kFields[] = {"size", "bytes", "width", "height"};
  // Both forms end in the same four slots, in the order of kFields, and the reads below depend on
  // that order. [512, [1, 2], 640, 360] gives size 512, two bytes, width 640 and height 360.
  std::array<const Json*, 4> fields{};
  if (tier.is_array()) {
    if (tier.size() != 4)
      return fail(fmt::format("invalid length {}, expected struct VideoThumbPayload with 4 elements", tier.size()));
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &tier[i];
  } else if (tier.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = tier.find(kFields[i]);
      if (it == tier.end()) return fail(json::wording::missing_field(kFields[i]));
      fields[i] = &*it;
    }
  } else {
    return fail(invalid_type(tier, "struct VideoThumbPayload"));
  }
  thumb_cache::VideoThumbPayload payload;
  payload.size = VORNELIC_TRY(json::wording::read_integer<std::uint32_t>(*fields[0], "u32"));
  payload.bytes = VORNELIC_TRY(read_bytes(*fields[1]));
  payload.width = VORNELIC_TRY(json::wording::read_integer<std::uint32_t>(*fields[2], "u32"));
  payload.height = VORNELIC_TRY(json::wording::read_integer<std::uint32_t>(*fields[3], "u32"));
  return payload;
}

Result<std::vector<thumb_cache::VideoThumbPayload>, std::string> read_payloads(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<thumb_cache::VideoThumbPayload> out;
  // One bad tier drops the tiers read before it; an empty array is valid here and gives an empty
  // list.
  for (const auto& tier : value) out.push_back(VORNELIC_TRY(read_tier(tier)));
  return out;
}

}  // namespace

CommandResult library_assets_missing_video_thumbs(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  auto rows = VORNELIC_TRY(as_reply(query::missing_video_thumbs::list(*library->pool, library->root)));
  return query::to_json(rows);
}

CommandResult library_asset_set_video_thumbs(CommandCall& call) {
  auto id = VORNELIC_TRY(call.args.uuid("assetId"));
  auto value = VORNELIC_TRY(call.args.value("payload"));
  auto payloads = read_payloads(value);
  // Payload errors are answered before the library is opened, so a malformed tier stores nothing.
  if (!payloads) return fail(call.args.invalid("payload", payloads.error()));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto rows = VORNELIC_TRY(as_reply(query::video_thumbs::set_video_thumbs(*library, id, *payloads)));
  return page::serialize(rows);
}

CommandResult thumb_storage_status(CommandCall& call) {
  auto library = VORNELIC_TRY(call.state().open_library());
  return storage_status(library->thumbs->capacity_options());
}

CommandResult thumb_storage_set_capacity(CommandCall& call) {
  const std::uint64_t capacity = VORNELIC_TRY(call.args.u64("capacityBytes"));
  auto library = VORNELIC_TRY(call.state().open_library());
  if (std::ranges::find(library::open::kThumbCacheCapacities, capacity) == std::end(library::open::kThumbCacheCapacities))
    return fail(text_error(library::LibraryError::thumb_cache_capacity_not_offered(capacity).display()));
  // Saved before the running store is changed: when the write fails, the command ends here and the
  // cache keeps its current capacity.
  VORNELIC_TRY_VOID(as_reply(library->device_settings.set("thumb_cache.capacity_bytes", Json(capacity))));
  library->thumbs->set_capacity(capacity);
  return storage_status(library->thumbs->capacity_options());
}

CommandResult thumbs_prefetch(CommandCall& call) {
  auto paths = VORNELIC_TRY(call.args.strings("paths"));
  auto library = VORNELIC_TRY(call.state().open_library());
  // Paths that do not resolve to the hidden folder are skipped without an error, so keys may be
  // shorter than paths or empty, and the caller cannot tell which were dropped.
  std::vector<std::string> keys;
  for (const auto& path : paths)
    if (auto key = library::paths::hidden_folder_components(library->root, path)) keys.push_back(std::move(*key));
  library->thumbs->prefetch(keys);
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
