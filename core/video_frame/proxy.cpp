/*
 * Builds a playable MP4 of a library video, or returns the one already there. A request first
 * looks for the finished file; failing that, the original is opened and probed, and the codecs
 * found decide between copying and re-encoding each stream. ffmpeg writes into a temporary file in
 * the target folder, which is flushed and then renamed to the final name, so a half-written proxy
 * is not found under it.
 */
#include "core/video_frame/proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/library/error.h"
#include "core/library/paths.h"
#include "core/oplog/share_file.h"
#include "core/util/atomic_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::video_frame {
namespace fs = std::filesystem;

namespace {

constexpr int kLongEdge = 1920;
constexpr int kShortEdge = 1080;

// The quotes keep the commas inside the expressions from ending the filter. A 2880x2160 input gets
// the box 1920x1080 and, with its proportions kept, comes out at 1440x1080; smaller videos are not
// enlarged. The yuv420p output needs even sides.
std::string scale_filter() {
  const std::string l = std::to_string(kLongEdge), s = std::to_string(kShortEdge);
  return "scale='min(iw,if(gte(iw,ih)," + l + "," + s + "))':'min(ih,if(gte(iw,ih)," + s + "," + l +
         "))':force_original_aspect_ratio=decrease:force_divisible_by=2";
}

bool regular_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> proxy_args(const VideoProbe& probe, std::uint64_t threads) {
  const std::string n = std::to_string(std::max<std::uint64_t>(threads, 1));
  // The trailing ? makes the audio stream optional, so a silent video does not fail the mapping.
  std::vector<std::string> args = {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"};
  if (probe.video_codec == "h264") {
    args.insert(args.end(), {"-c:v", "copy"});
  } else if (probe.video_codec == "hevc") {
    // Apple players expect HEVC in MP4 under the hvc1 tag; ffmpeg would write hev1 by default.
    args.insert(args.end(), {"-c:v", "copy", "-tag:v", "hvc1"});
  } else {
    args.insert(args.end(),
                {"-vf", scale_filter(), "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
  }
  args.insert(args.end(), {"-c:a", probe.audio_codec == "aac" ? "copy" : "aac"});
  // faststart moves the index to the front, so playback can begin before the whole file is read.
  // The format is named because the temporary file's name does not end in .mp4.
  args.insert(args.end(), {"-threads", n, "-movflags", "+faststart", "-f", "mp4"});
  return args;
}

Result<fs::path, ProxyFailure> ensure_proxy(const ProxyRequest& request) {
  const fs::path& root = request.library_root;
  const fs::path proxy = library::proxy_path(root, request.content_hash);
  const std::string relative_dir = proxy.parent_path().lexically_relative(root).generic_string();
  const std::string target = proxy.filename().string();
  auto failure = [](std::string text) { return fail(ProxyFailure{std::move(text), false}); };

  // O_PATH with O_NOFOLLOW can open a symlink itself, so the type still has to be checked.
  if (auto there = util::open_beneath(root, relative_dir + "/" + target, O_PATH | O_NOFOLLOW); there) {
    struct stat st {};
    if (::fstat(there->get(), &st) == 0 && S_ISREG(st.st_mode)) return proxy;
  }

  // The original is opened once and both runs read that open file, whatever
  // happens to its path meanwhile.
  auto original = open_input(root, request.source.lexically_relative(root).generic_string());
  if (!original) return failure(std::move(original).error());
  auto probed = probe(request.ffmpeg, *original);
  if (!probed) return failure(std::move(probed).error());

  const fs::path directory = proxy.parent_path();
  auto dir = oplog::share_file::create_dir(root, relative_dir);
  if (!dir) {
    return failure("creating proxies dir " + library::display_path(directory) + " failed: " + dir.error().display());
  }
  // "<hex>.mp4.tmp-<uuid>", which the asset scheme never serves; removed
  // when anything below fails.
  auto temp = util::atomic_file::Temporary::create(dir->get(), directory, {.stem = target});
  if (!temp) {
    return failure("placing playback proxy " + library::display_path(proxy) + " failed: " +
                   temp.error().cause().display());
  }

  const std::string n = std::to_string(std::max<std::uint64_t>(request.threads, 1));
  // -y lets ffmpeg write to an output that already exists, since -nostdin rules out asking. This
  // -threads stands before the input and applies to decoding; the one from proxy_args applies to
  // encoding.
  ffmpeg::Command command{request.ffmpeg, {"-nostdin", "-y", "-threads", n}};
  for (auto& arg : input_args()) command.args.push_back(std::move(arg));
  for (auto& arg : proxy_args(*probed, request.threads)) command.args.push_back(std::move(arg));
  command.args.push_back(temp->path().string());

  const std::string source = library::display_path(request.source);
  auto ran = ffmpeg::run(command, request.source, ffmpeg::RunOptions{request.cancel, kProxyTimeout, original->fd()});
  if (!ran) {
    if (ran.error().is_cancelled())
      return fail(ProxyFailure{"the playback proxy for " + source + " was cancelled", true});
    return failure(ran.error().text);
  }
  if (ran->status != 0) {
    return failure("ffmpeg could not build a playback proxy for " + source + ": " +
                   stderr_tail(util::lossy_utf8(ran->stderr_bytes)));
  }

  // Flushed before it becomes visible under its final name; never moved over
  // a proxy that another build placed first.
  auto place = [&]() -> Result<void, util::atomic_file::Error> {
    VORNELIC_TRY_VOID(temp->sync());
    VORNELIC_TRY_VOID(temp->rename_to(target, util::atomic_file::Replace::never));
    (void)temp->sync_folder();
    return {};
  };
  auto placed = place();
  if (placed) return proxy;
  // With Replace::never the rename fails when the name is taken; if a regular file holds it, that
  // proxy serves. A symlink or folder there remains a failure.
  if (regular_at(dir->get(), target)) return proxy;
  return failure("placing playback proxy " + library::display_path(proxy) + " failed: " + placed.error().cause().display());
}

}  // namespace vornelic::video_frame
