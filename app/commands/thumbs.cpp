// Thumbnail storage, cache warming and video playback proxies.
#include "app/commands/commands.h"
#include "app/commands/common.h"

namespace vornelic::app::commands {
namespace {
constexpr std::string_view kThumbs = "thumbnail storage";
constexpr std::string_view kVideo = "video playback";
}  // namespace

CommandResult library_video_playback_cancel(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  return unavailable(kVideo);
}

CommandResult library_video_playback_path(CommandCall& call) {
  [[maybe_unused]] auto id = VORNELIC_TRY(call.args.uuid("id"));
  return needs_library(call, kVideo);
}

CommandResult thumb_storage_set_capacity(CommandCall& call) {
  [[maybe_unused]] auto capacity = VORNELIC_TRY(call.args.u64("capacityBytes"));
  return needs_library(call, kThumbs);
}

CommandResult thumb_storage_status(CommandCall& call) { return needs_library(call, kThumbs); }

CommandResult thumbs_prefetch(CommandCall& call) {
  [[maybe_unused]] auto paths = VORNELIC_TRY(call.args.strings("paths"));
  return needs_library(call, "thumbnail prefetching");
}

}  // namespace vornelic::app::commands
