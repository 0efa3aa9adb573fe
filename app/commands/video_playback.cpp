// Playback proxies for videos the web view cannot play as they are: one build
// per asset however many requests arrive, cancellable, the file kept for every
// later request on any device.
#include <sys/stat.h>

#include <exception>
#include <utility>

#include "app/commands/commands.h"
#include "app/commands/video_playback.h"
#include "core/compute/pools.h"
#include "core/library/paths.h"
#include "core/query/content_hash.h"
#include "core/runtime/runtime.h"
#include "core/subprocess/ffmpeg.h"
#include "core/util/file_io.h"

namespace vornelic::app {

// An earlier failure counts only while the asset's file still has the signature it failed with.
// Once the file is replaced or modified the entry no longer matches, nothing is returned, and a
// new build may start. The text is copied out while the lock is held.
std::optional<std::string> VideoProxyBuilds::failed_before(const Uuid& id, const FileSignature& file) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(id);
  if (it == failures_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.error;
}

// Keeps one failure per asset: a later one replaces both the signature and the text.
void VideoProxyBuilds::remember_failure(const Uuid& id, const FileSignature& file, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(id, Failure{file, std::move(error)});
}

void VideoProxyBuilds::forget_failure(const Uuid& id) {
  std::lock_guard lock(mutex_);
  failures_.erase(id);
}

namespace video_playback {

namespace {

// Turns each way the build can end into a ProxyOutcome, exceptions included, so the coroutine that
// awaits it has a single kind of result to handle. On success text holds the proxy's path,
// otherwise the error.
ProxyOutcome build_now(const video_frame::ProxyRequest& request) {
  try {
    auto built = video_frame::ensure_proxy(request);
    if (!built) return ProxyOutcome{false, built.error().text, built.error().cancelled};
    std::string path = built->string();
    // The path is sent to the page as a JSON string, so bytes that are not UTF-8 are reported as a
    // failure, with a lossy rendering that can itself be shown.
    if (!util::is_valid_utf8(path))
      return ProxyOutcome{false, "proxy path is not valid UTF-8: " + util::lossy_utf8(path), false};
    return ProxyOutcome{true, std::move(path), false};
  } catch (const std::exception& e) {
    return ProxyOutcome{false, std::string("playback proxy task panicked: ") + e.what(), false};
  } catch (...) {
    return ProxyOutcome{false, "playback proxy task panicked: an unknown error", false};
  }
}

}  // namespace

// The request is taken by value and moved into the job, so it stays alive on the blocking thread
// without depending on the caller's frame.
runtime::Task<ProxyOutcome> build_proxy(video_frame::ProxyRequest request) {
  // Named rather than temporaries inside the co_await expression: g++ 12
  // mishandles the lifetime of those.
  auto job = [request = std::move(request)] { return build_now(request); };
  auto task = runtime::run_blocking(std::move(job));
  ProxyOutcome outcome = co_await std::move(task);
  co_return outcome;
}

FileSignature signature_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  // The modification time is folded into one count of nanoseconds: 2 s and 5 ns become
  // 2,000,000,005. Two writes within the same second can therefore still give different
  // signatures.
  return FileSignature{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace video_playback

namespace commands {

// Resolves the asset to its file and hash, refuses at once if this same file has already failed,
// and otherwise waits for the flight that builds the proxy. The reply is the proxy's path.
CommandResult library_video_playback_path(CommandCall& call) {
  const Uuid id = VORNELIC_TRY(call.args.uuid("id"));
  VideoProxyBuilds& builds = call.services.video_proxies;
  const std::string shown_id = id.to_string();

  auto library = VORNELIC_TRY(call.state().open_library());
  auto file = VORNELIC_TRY(as_reply(query::content_hash::file_of_asset(*library, id)));
  if (!file) return fail(text_error("asset " + shown_id + " not found"));
  auto program = ffmpeg::locate();
  if (!program) return fail(text_error("no ffmpeg binary found; playback of this video format needs ffmpeg installed"));
  if (!file->hash) return fail(text_error("asset " + shown_id + " has no content hash"));

  // The cancel flag is left null here, because the flight supplies it when the work starts.
  video_frame::ProxyRequest request{*program,      library->root, file->original, nullptr, *file->hash,
                                    compute::pools_snapshot().foreground_threads};
  library.reset();  // the build never touches the catalog

  // Taken before the build and before request is moved away. If the file changes during a build
  // that fails, the failure is stored under the old signature and does not block the new content.
  const FileSignature signature = video_playback::signature_of(request.source);
  std::error_code ec;
  // A proxy already on disk makes a remembered failure irrelevant. The error_code overload does
  // not throw, and a path that cannot be examined counts as absent.
  const bool proxy_there =
      std::filesystem::is_regular_file(library::proxy_path(request.library_root, request.content_hash), ec);
  if (!proxy_there) {
    if (auto earlier = builds.failed_before(id, signature))
      return fail(text_error(*earlier + " (this build already failed on this device in this session)"));
  }

  // The id and signature are captured by value, while builds is a reference to a managed state
  // that outlives every call.
  auto work = [request = std::move(request), &builds, id, signature](
                  compute::CancelFlag cancel) mutable -> runtime::Task<ProxyOutcome> {
    request.cancel = std::move(cancel);
    auto build = video_playback::build_proxy(std::move(request));
    ProxyOutcome outcome = co_await std::move(build);
    // A cancelled build says nothing about the file, so it is not remembered and the next request
    // may build again.
    if (!outcome.ok && !outcome.cancelled) builds.remember_failure(id, signature, outcome.text);
    co_return outcome;
  };
  // The body runs on the playback worker: it waits there while the flight runs
  // on the runtime and its ffmpeg on a blocking thread.
  std::optional<ProxyOutcome> outcome = runtime::block_on(builds.flights.run(id, std::move(work)));
  if (!outcome) return fail(text_error("the playback proxy build for asset " + shown_id + " stopped"));
  if (!outcome->ok) return fail(text_error(outcome->text));
  return Json(outcome->text);
}

CommandResult library_video_playback_cancel(CommandCall& call) {
  const Uuid id = VORNELIC_TRY(call.args.uuid("id"));
  VideoProxyBuilds& builds = call.services.video_proxies;
  builds.flights.cancel(id);
  // Also clears a remembered failure, so cancelling lets an unchanged file be tried again.
  builds.forget_failure(id);
  return Json(nullptr);
}

}  // namespace commands
}  // namespace vornelic::app
