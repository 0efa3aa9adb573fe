// The thumbnail scheme: thumbnails read from the open library.
#include "app/commands/thumbs.h"

#include <unistd.h>

#include <algorithm>

#include "app/commands/commands.h"
#include "core/library/library.h"
#include "core/library/open.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/thumb_cache/thumb_store.h"

namespace vornelic::app::thumbs {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::commands::thumbs";

Result<std::string, IoError> read_all(const file_schemes::FileRange& file) {
  std::string out(file.length(), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last());
    if (n == 0) break;  // shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

file_schemes::Response protocol_handler(const LibraryState& state, std::string_view uri) {
  using file_schemes::Response;
  // The request keeps its library even when the user switches meanwhile.
  auto library = state.library();
  if (!library) return Response::failure(404);
  auto file = file_schemes::requested_file(uri);
  if (!file) return Response::failure(403);
  auto key = library::paths::hidden_folder_components(library->root, *file);
  if (!key) return Response::failure(403);

  // Read beneath the root, so a hidden folder that is a link leads nowhere.
  std::string relative = std::string(library::kHiddenFolder) + "/" + *key;
  auto opened = file_schemes::open_regular_beneath(library->root, relative);
  if (!opened) {
    int status = file_schemes::status_for(opened.error());
    if (status == 500) log::warn(kTarget, "could not read a thumbnail from the share", {{"error", opened.error().display()}});
    return Response::failure(status);
  }
  auto bytes = read_all(opened->file);
  if (!bytes) {
    log::warn(kTarget, "could not read a thumbnail from the share", {{"error", bytes.error().display()}});
    return Response::failure(500);
  }
  // An empty file counts as missing: a torn write must not show as a blank image.
  if (bytes->empty()) return Response::failure(404);
  Response response;
  response.content_type = "image/webp";
  response.body = std::move(*bytes);
  return response;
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
  for (std::uint64_t offered : library::open::kThumbCacheCapacities) options.push_back(offered);
  out["capacity_options_bytes"] = std::move(options);
  return out;
}

}  // namespace

CommandResult thumb_storage_status(CommandCall& call) {
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  return storage_status(library->thumbs->capacity_options());
}

CommandResult thumb_storage_set_capacity(CommandCall& call) {
  const std::uint64_t capacity = VORNELIC_TRY(call.args.u64("capacityBytes"));
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  if (std::ranges::find(library::open::kThumbCacheCapacities, capacity) == std::end(library::open::kThumbCacheCapacities))
    return fail(text_error(library::LibraryError::thumb_cache_capacity_not_offered(capacity).display()));
  if (auto stored = library->device_settings.set("thumb_cache.capacity_bytes", Json(capacity)); !stored)
    return fail(text_error(stored.error().display()));
  library->thumbs->set_capacity(capacity);
  return storage_status(library->thumbs->capacity_options());
}

CommandResult thumbs_prefetch(CommandCall& call) {
  auto paths = VORNELIC_TRY(call.args.strings("paths"));
  auto library = call.state().library();
  if (!library) return fail(text_error(std::string(kNoLibraryOpen)));
  std::vector<std::string> keys;
  for (const auto& path : paths)
    if (auto key = library::paths::hidden_folder_components(library->root, path)) keys.push_back(std::move(*key));
  library->thumbs->prefetch(keys);
  return Json(nullptr);
}

}  // namespace vornelic::app::commands
