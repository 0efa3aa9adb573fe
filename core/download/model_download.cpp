/*
 * Downloads the files of a set one after another and reports progress through an event sink. For
 * each file, download_files takes the target's turn, skips it if it is already in place, or else
 * streams it through libcurl into a temporary beside the target, flushes it, compares size and
 * digest and renames it. The curl callbacks and the code that starts the transfer share one
 * Transfer, where the callbacks leave the reason for an abort. The runtime takes the same path for
 * its archive, then a second temporary, digest check and rename for the library taken from it.
 * Process-wide target locks keep two downloads of one file apart.
 */
#include "core/download/model_download.h"

#include <chrono>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/download/model_store.h"
#include "core/download/runtime_archive.h"
#include "core/observability/log.h"
#include "core/util/atomic_file.h"
#include "core/util/curl_setup.h"
#include "core/util/file_io.h"
#include "core/util/http_status.h"
#include "core/util/unique_fd.h"
#include "core/util/uuid.h"

namespace vornelic::model_download {
namespace {

namespace fs = std::filesystem;
namespace atomic_file = util::atomic_file;
using Kind = DownloadEvent::Kind;

constexpr std::string_view kTarget = "vornelic_app_lib::commands::model_download";

// One download per installed file at a time in this process: a second request
// for the same target waits (still cancellable) and then finds it installed.
class TargetLocks {
 public:
  bool acquire(const std::string& target, const compute::CancelFlag& cancel) {
    std::unique_lock lock(mutex_);
    while (busy_.contains(target)) {
      if (compute::is_cancelled(cancel)) return false;
      // The wait is cut into 100 ms pieces because setting the cancel flag does not signal this
      // condition variable. The loop then tests again, which also covers spurious wake-ups.
      released_.wait_for(lock, std::chrono::milliseconds(100));
    }
    busy_.insert(target);
    return true;
  }
  void release(const std::string& target) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(target);
    }
    // Waiters for different targets share one condition variable, so all of them are woken; waking
    // a single one could pick a thread whose target is still busy.
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

// One instance for the process, created on first use; the language makes that first use
// thread-safe.
TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

// Gives a turn back when it goes out of scope, on every return path. It does not acquire: build it
// only after acquire returned true, or its destructor would free a turn that another thread holds.
// Copying is disabled so that one turn is released once.
class TargetGuard {
 public:
  explicit TargetGuard(std::string target) : target_(std::move(target)) {}
  ~TargetGuard() { target_locks().release(target_); }
  TargetGuard(const TargetGuard&) = delete;
  TargetGuard& operator=(const TargetGuard&) = delete;

 private:
  std::string target_;
};

DownloadFailure failure(const std::string& file, std::string message, FailureCode code) {
  return DownloadFailure{file, std::move(message), code};
}

DownloadFailure cancelled(const std::string& file) {
  return failure(file, "the download was cancelled", FailureCode::cancelled);
}

// A record without a pinned digest: refused before anything is fetched.
DownloadFailure unverifiable(const std::string& file, const fs::path& place) {
  return failure(file,
                 fmt::format("no checksum of {} is known to this build, so it is not downloaded; place the file "
                             "at {} by hand",
                             file, place.string()),
                 FailureCode::checksum);
}

void remove_partial(const fs::path& path) {
  std::error_code ec;
  // A file that is already gone is no problem. Other errors are logged and not returned, so a
  // failed clean-up does not hide the result of the download itself.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    log::warn(kTarget, "could not remove partial model download", {{"path", path.string()}, {"err", ec.message()}});
}

// Temporary files of earlier runs that ended without cleaning up (a crash, a
// power loss): "<name>.tmp-<uuid>", and "<name>.part" and "<name>.part-<uuid>"
// of earlier versions.
void remove_leftovers(const fs::path& dir, const std::string& file_name) {
  // If the folder cannot be opened the iterator is empty and nothing is removed. Call this only in
  // the file's turn: the name patterns also match the temporary of a download of the same file
  // that is still running in this process. The installed file itself has none of these suffixes
  // and stays.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name == file_name + ".part" || name.starts_with(file_name + ".part-") || name.starts_with(file_name + ".tmp-"))
      remove_partial(entry.path());
  }
}

// A temporary beside the file it becomes; destroyed before it is installed, it is removed.
Result<atomic_file::Temporary, DownloadFailure> temporary_for(const fs::path& dir, const std::string& file) {
  util::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid())
    return fail(failure(file, fmt::format("could not open {}: {}", dir.string(), IoError::last().display()),
                        FailureCode::disk));
  auto temp = atomic_file::Temporary::create(folder.get(), dir, {.stem = file});
  if (!temp)
    return fail(failure(file,
                        fmt::format("could not open {}: {}", temp.error().path().string(), temp.error().cause().display()),
                        FailureCode::disk));
  return std::move(*temp);
}

std::string status_message(const std::string& url, long status) {
  std::string_view reason = util::http_reason_phrase(status);
  return fmt::format("{} responded {} {}", url, status, reason.empty() ? "<unknown status code>" : reason);
}

// What fetch_to_part and its two callbacks share. The pointers and the descriptor are borrowed, so
// their owners must outlive the transfer. The callbacks cannot return an error to the caller
// directly; they set one of the flags, bad_status or write_error and make curl stop, and
// fetch_to_part reads these afterwards.
struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  const ModelFile* model = nullptr;
  const EventSink* events = nullptr;
  const compute::CancelFlag* cancel = nullptr;
  fs::path part;
  std::uint64_t written = 0;
  std::uint64_t total = 0;
  const DownloadLimits* limits = nullptr;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  bool too_slow = false;
  bool started = false;
  // Zero while no bad status has been seen.
  long bad_status = 0;
  bool too_long = false;
  bool was_cancelled = false;
  std::optional<IoError> write_error;
};

// libcurl calls this for each piece of the body. Returning a number other than the bytes offered
// makes it end the transfer with a write error, so each return of 0 below is an abort whose reason
// was stored just before.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The status is checked once, on the first piece, so that the text of an error page is never
  // written to the temporary or counted as progress.
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->bad_status = status;
      return 0;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // curl gives -1 when the server announced no length; the record's size then stands in. This
    // total only feeds the progress events, while the limits below use the record's size.
    t->total = announced >= 0 ? static_cast<std::uint64_t>(announced) : t->model->size_bytes;
  }
  if (compute::is_cancelled(*t->cancel)) {
    t->was_cancelled = true;
    return 0;
  }
  // More than the record's size can never verify: stop instead of filling the disk.
  if (t->written + n > t->model->size_bytes) {
    // Tested before writing, so the piece that crosses the limit never reaches the disk: with 100
    // bytes expected, 90 written and 20 arriving, the file stays at 90.
    t->too_long = true;
    return 0;
  }
  if (auto w = util::write_all(t->fd, std::string_view(data, n)); !w) {
    t->write_error = w.error();
    return 0;
  }
  // Counted only once the whole piece is written; fetch_and_install later compares this sum with
  // the record's size.
  t->written += n;
  // The sink runs inside the transfer, on the same thread, so a slow sink holds up the download.
  DownloadEvent e;
  e.kind = Kind::progress;
  e.file = t->model->file_name;
  e.downloaded_bytes = t->written;
  e.total_bytes = t->total;
  (*t->events)(e);
  return n;
}

// Called about once a second while nothing arrives, and on every chunk: the
// place where a cancel ends a stalled transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes curl abort. This covers the time when on_body is not called because no
  // data comes.
  if (compute::is_cancelled(*t->cancel)) {
    t->was_cancelled = true;
    return 1;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->began);
  // The average is taken over the whole time since the start, connecting included, and is judged
  // only after the grace. With the default 4096 bytes a second, a transfer 90 s old must have 4096
  // * 90000 / 1000 = 368640 bytes; with fewer it ends. Multiplying before dividing keeps the
  // milliseconds from being lost.
  if (t->limits && elapsed > t->limits->rate_grace &&
      t->written < t->limits->min_average_bytes_per_s * static_cast<std::uint64_t>(elapsed.count()) / 1000) {
    t->too_slow = true;
    return 1;
  }
  return 0;
}

// Owns the curl handle, so that each early return of fetch_to_part frees it. The handle is null if
// curl could not create one, which the user must check.
struct Curl {
  CURL* handle = curl_easy_init();
  ~Curl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// GET into the open part file; the failure as the downloader reports it.
Result<void, DownloadFailure> fetch_to_part(Transfer& t, const std::string& url, const DownloadLimits& limits) {
  const std::string& file = t.model->file_name;
  util::curl_global_setup();
  Curl curl;
  if (!curl.handle) return fail(failure(file, "could not reach " + url + ": the HTTP library could not start", FailureCode::network));
  // on_body asks this handle for the status and length, so it must be set before the transfer
  // starts.
  t.curl = curl.handle;
  t.limits = &limits;
  t.began = std::chrono::steady_clock::now();
  CURL* c = curl.handle;
  // Whole seconds, rounded up: 30000 ms gives 30 and 1500 ms gives 2. The minimum of 1 matters
  // because curl takes 0 as no stall limit.
  const long stall_s = std::max<long>(1, static_cast<long>((limits.stall.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  util::curl_set_fetch_options(c, limits.connect);
  // Together with the next option: a rate below 1 byte a second for stall_s seconds ends the
  // transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl leaves its progress callback uncalled by default; without this line neither a cancel
  // during silence nor the average rate would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(c);

  // The causes are tested in a fixed order, with the stored ones before curl's own code, because
  // after an abort by a callback that code only says that a callback stopped it. The cancel comes
  // first so that it is not reported as a network failure. A cancel set after curl finished well
  // does not discard the transfer here.
  if (t.was_cancelled || (code != CURLE_OK && compute::is_cancelled(*t.cancel))) return fail(cancelled(file));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The second half is for answers without a body: on_body never ran for them, so bad_status is
  // still 0 and the status has to be read here.
  if (t.bad_status != 0 || (code == CURLE_OK && (status < 200 || status > 299)))
    return fail(failure(file, status_message(url, t.bad_status != 0 ? t.bad_status : status), FailureCode::network));
  if (t.too_slow)
    return fail(failure(file,
                        fmt::format("the download is too slow: {} bytes in {} s, below {} bytes a second", t.written,
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now() - t.began)
                                        .count(),
                                    limits.min_average_bytes_per_s),
                        FailureCode::network));
  if (t.write_error)
    return fail(failure(file, fmt::format("could not write {}: {}", t.part.string(), t.write_error->display()),
                        FailureCode::disk));
  if (t.too_long)
    return fail(failure(file,
                        fmt::format("the download is longer than the expected {} bytes", t.model->size_bytes),
                        FailureCode::checksum));
  if (code != CURLE_OK) {
    // The buffer began empty, so an empty text means curl wrote no detail and its general text for
    // the code is used.
    std::string text = message[0] ? message : curl_easy_strerror(code);
    // Status 0 means that no response arrived at all; with a status, the connection worked and
    // broke off later.
    if (status == 0) return fail(failure(file, "could not reach " + url + ": " + text, FailureCode::network));
    return fail(failure(file, "the download was interrupted: " + text, FailureCode::network));
  }
  return {};
}

void send_done(const EventSink& events, const std::string& file, bool skipped) {
  DownloadEvent e;
  e.kind = Kind::file_done;
  e.file = file;
  e.skipped = skipped;
  events(e);
}

Result<void, DownloadFailure> make_dir(const fs::path& dir, const std::string& file) {
  std::error_code ec;
  // A folder that already exists leaves the error code clear, so this can be called before every
  // file.
  fs::create_directories(dir, ec);
  if (ec) return fail(failure(file, "could not create the models directory: " + ec.message(), FailureCode::disk));
  return {};
}

// Waits for the target's turn; the guard gives it back.
Result<std::unique_ptr<TargetGuard>, DownloadFailure> take_turn(const fs::path& target, const std::string& file,
                                                                const compute::CancelFlag& cancel) {
  std::error_code ec;
  // The key is the resolved path, so two spellings of one folder, for example through a symbolic
  // link, share a turn. The weak form is needed because the file itself usually does not exist
  // yet. If resolving fails, the path as given is the key.
  std::string key = fs::weakly_canonical(target, ec).string();
  if (ec) key = target.string();
  if (!target_locks().acquire(key, cancel)) return fail(cancelled(file));
  return std::make_unique<TargetGuard>(key);
}

// Proves the flushed temporary file by its digest and renames it to `file`
// beside it; a temporary that fails stays for its owner to remove.
Result<void, DownloadFailure> install_verified(atomic_file::Temporary& temp, const std::string& file,
                                               const std::string& sha256) {
  // The digest is computed from the file on disk rather than from the bytes as they arrived, so it
  // also covers the writing.
  auto digest = model_store::file_sha256(temp.path());
  if (!digest) return fail(failure(file, "could not hash the download: " + digest.error().display(), FailureCode::disk));
  if (!model_store::digest_matches(*digest, sha256))
    return fail(failure(file,
                        fmt::format("the downloaded file does not match the expected checksum (expected {}, got {})",
                                    sha256, *digest),
                        FailureCode::checksum));
  // An older file of that name is replaced by the rename, and this comes after the digest check so
  // that a file that fails it never takes the name.
  if (auto renamed = temp.rename_to(file, atomic_file::Replace::existing); !renamed)
    return fail(failure(file, "could not move the model into place: " + renamed.error().cause().display(),
                        FailureCode::disk));
  // In place and proven; a folder that cannot be flushed changes nothing of that.
  (void)temp.sync_folder();
  return {};
}

// Downloads one file to `dir/model.file_name` through a temporary file of its
// own, proven by size and digest.
Result<void, DownloadFailure> fetch_and_install(const fs::path& dir, const ModelFile& model, const EventSink& events,
                                                const compute::CancelFlag& cancel, const DownloadLimits& limits) {
  const std::string& file = model.file_name;
  // Both callers hold the turn of this file here, which the clean-up depends on.
  remove_leftovers(dir, file);
  if (compute::is_cancelled(cancel)) return fail(cancelled(file));
  Transfer t;
  t.model = &model;
  t.events = &events;
  t.cancel = &cancel;
  // Owns the file until it is renamed; each failing return below destroys it and with it the
  // partial download.
  auto temp = VORNELIC_TRY(temporary_for(dir, file));
  t.part = temp.path();
  t.fd = temp.fd();
  VORNELIC_TRY_VOID(fetch_to_part(t, models_url(model.url), limits));
  // Flushed before the rename, so that a power loss cannot leave the final name on a file whose
  // contents never reached the disk.
  if (auto synced = temp.sync(); !synced)
    return fail(failure(file, fmt::format("could not flush {}: {}", t.part.string(), synced.error().cause().display()),
                        FailureCode::disk));
  // A body that is too long was already stopped in on_body, so this catches a short one, and does
  // so before the cost of hashing.
  if (t.written != model.size_bytes)
    return fail(failure(file,
                        fmt::format("the download has {} bytes where {} were expected", t.written, model.size_bytes),
                        FailureCode::checksum));
  return install_verified(temp, file, model.sha256);
}

Result<void, DownloadFailure> download_one(const ModelSet& set, const ModelFile& model, const EventSink& events,
                                           const compute::CancelFlag& cancel, const DownloadLimits& limits) {
  const std::string& file = model.file_name;
  const fs::path target = set.models_dir / file;
  VORNELIC_TRY_VOID(make_dir(set.models_dir, file));
  // The guard must stay in a named variable: it holds the turn until this function returns,
  // through the checks, the download and the rename.
  auto turn = VORNELIC_TRY(take_turn(target, file, cancel));
  // Checked in the target's turn: a download that just finished counts.
  std::error_code ec;
  if (!digest_known(model.sha256)) {
    // Nothing could prove a download: a file the user placed is used as it is.
    if (fs::is_regular_file(target, ec)) {
      log::info(kTarget, "no pinned digest: the file placed by hand is used unverified", {{"path", target.string()}});
      send_done(events, file, true);
      return {};
    }
    return fail(unverifiable(file, target));
  }
  // A file that is present but not accepted as installed falls through and is downloaded again,
  // replacing it.
  if (fs::is_regular_file(target, ec) && model_store::is_installed(target, model.sha256)) {
    send_done(events, file, true);
    return {};
  }
  VORNELIC_TRY_VOID(fetch_and_install(set.models_dir, model, events, cancel, limits));
  send_done(events, file, false);
  return {};
}

// The runtime: the archive downloaded like a model file, its library taken out,
// proven by its own digest and installed; the archive removed whatever happened.
Result<void, DownloadFailure> install_runtime(const ModelSet& set, const RuntimePackage& rt,
                                              const EventSink& events, const compute::CancelFlag& cancel,
                                              const DownloadLimits& limits) {
  const fs::path& dir = set.models_dir;
  const fs::path library = dir / rt.library_name;
  std::error_code ec;
  // The library installed with the program is the one it loads.
  if (!set.program_dir.empty() && fs::is_regular_file(set.program_dir / rt.library_name, ec)) {
    send_done(events, rt.library_name, true);
    return {};
  }
  VORNELIC_TRY_VOID(make_dir(dir, rt.library_name));
  auto turn = VORNELIC_TRY(take_turn(library, rt.library_name, cancel));
  // Both digests are needed to prove a download, one for the archive and one for the library. With
  // either unknown, a library already in the folder is taken as it is, and without one the next
  // two checks refuse.
  const bool provable = digest_known(rt.archive_sha256) && digest_known(rt.library_sha256);
  if (!provable && fs::is_regular_file(library, ec)) {
    log::info(kTarget, "no pinned digest: the file placed by hand is used unverified", {{"path", library.string()}});
    send_done(events, rt.library_name, true);
    return {};
  }
  // The message names the archive but gives the library's path, since the library is what has to
  // be placed by hand.
  if (!digest_known(rt.archive_sha256)) return fail(unverifiable(rt.archive_name, library));
  if (!digest_known(rt.library_sha256)) return fail(unverifiable(rt.library_name, library));
  if (fs::is_regular_file(library, ec) && model_store::is_installed(library, rt.library_sha256)) {
    send_done(events, rt.library_name, true);
    return {};
  }
  const fs::path archive = dir / rt.archive_name;
  {
    // The archive is a target of its own, so it gets a second turn while the library's is held.
    // Keep that order, library first and archive second: taking them the other way round elsewhere
    // could leave two threads waiting for each other.
    auto archive_turn = VORNELIC_TRY(take_turn(archive, rt.archive_name, cancel));
    // Described as a model file so that the archive gets the same size limit, digest check and
    // rename.
    ModelFile download{rt.archive_name, rt.url, rt.archive_sha256, rt.size_bytes};
    VORNELIC_TRY_VOID(fetch_and_install(dir, download, events, cancel, limits));
  }
  remove_leftovers(dir, rt.library_name);
  auto temp = VORNELIC_TRY(temporary_for(dir, rt.library_name));
  auto extracted = extract_member(archive, rt, temp.fd());
  // Removed before the result is looked at, so a failed extraction gives up the archive too.
  // Nothing below may read it again.
  remove_partial(archive);
  if (extracted) {
    if (auto synced = temp.sync(); !synced)
      extracted = fail(ExtractError{ExtractFailure::unreadable, synced.error().display()});
  }
  if (!extracted) {
    switch (extracted.error().kind) {
      case ExtractFailure::cannot_open:
        return fail(failure(rt.library_name,
                            fmt::format("could not open {}: {}", archive.string(), extracted.error().text),
                            FailureCode::disk));
      case ExtractFailure::no_member:
        // A verified archive without the expected member is reported under the checksum code, as
        // its contents are not what the package describes.
        return fail(failure(rt.library_name, "the runtime archive does not contain `" + rt.member_path + "`",
                            FailureCode::checksum));
      case ExtractFailure::unreadable:
        return fail(failure(rt.library_name, "could not read the runtime archive: " + extracted.error().text,
                            FailureCode::disk));
    }
  }
  // The library is checked against its own digest, not the archive's, before it takes its final
  // name.
  VORNELIC_TRY_VOID(install_verified(temp, rt.library_name, rt.library_sha256));
  send_done(events, rt.library_name, false);
  return {};
}

}  // namespace

std::string_view code_name(FailureCode code) {
  switch (code) {
    case FailureCode::network: return "network";
    case FailureCode::checksum: return "checksum";
    case FailureCode::disk: return "disk";
    case FailureCode::cancelled: return "cancelled";
  }
  return "network";
}

// Writes only the fields that belong to the event's kind: a file_done event gives type, file and
// skipped, and leaves the byte counts out even though the struct has them.
json::Value to_json(const DownloadEvent& e) {
  json::Value out = json::Value::object();
  switch (e.kind) {
    case Kind::started:
      out["type"] = "started";
      out["files"] = e.files;
      out["total_bytes"] = e.total_bytes;
      break;
    case Kind::progress:
      out["type"] = "progress";
      out["file"] = e.file;
      out["downloaded_bytes"] = e.downloaded_bytes;
      out["total_bytes"] = e.total_bytes;
      break;
    case Kind::file_done:
      out["type"] = "file_done";
      out["file"] = e.file;
      out["skipped"] = e.skipped;
      break;
    case Kind::failed:
      out["type"] = "failed";
      out["file"] = e.file;
      out["code"] = std::string(code_name(e.code));
      out["message"] = e.message;
      break;
    case Kind::finished:
      out["type"] = "finished";
      break;
  }
  return out;
}

Result<void, DownloadFailure> download_files(const ModelSet& set, const EventSink& events,
                                             const compute::CancelFlag& cancel, const DownloadLimits& limits) {
  DownloadEvent started;
  started.kind = Kind::started;
  // The runtime counts as one file. The totals cover files that will be skipped too: the face set
  // with its compiled-in sizes starts with 3 files and 16923827 + 260694151 + 8590023 = 286208001
  // bytes.
  started.files = set.files.size() + (set.runtime ? 1 : 0);
  for (const auto& model : set.files) started.total_bytes += model.size_bytes;
  if (set.runtime) started.total_bytes += set.runtime->size_bytes;
  events(started);
  auto report = [&](Result<void, DownloadFailure> one) {
    // A cancel sends no failed event; the caller learns of it from the returned failure alone. The
    // finished event is not sent in either case.
    if (!one && one.error().code != FailureCode::cancelled) {
      DownloadEvent e;
      e.kind = Kind::failed;
      e.file = one.error().file;
      e.code = one.error().code;
      e.message = one.error().message;
      events(e);
    }
    return one;
  };
  for (const auto& model : set.files) {
    // The first failure ends the run. Files installed before it stay, and the next run finds and
    // skips them.
    if (auto one = download_one(set, model, events, cancel, limits); !one) return report(std::move(one));
  }
  // The runtime comes last, after the model files are in place.
  if (set.runtime) {
    if (auto rt = install_runtime(set, *set.runtime, events, cancel, limits); !rt) return report(std::move(rt));
  }
  DownloadEvent finished;
  finished.kind = Kind::finished;
  events(finished);
  return {};
}

json::Value error_payload(const Result<void, DownloadFailure>& result) {
  // Success is a JSON null. A cancel is not null: it comes back with the code "cancelled",
  // although no failed event was sent for it.
  if (result) return json::Value(nullptr);
  json::Value out = json::Value::object();
  out["code"] = std::string(code_name(result.error().code));
  out["file"] = result.error().file;
  out["message"] = result.error().message;
  return out;
}

}  // namespace vornelic::model_download
