#include "core/scan/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/scan/walk.h"
#include "core/util/io_error.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

WatchEventKind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return WatchEventKind::Create;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return WatchEventKind::Remove;
  if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEventKind::Modify;
  return WatchEventKind::Other;
}

enum class Ready { events, woken, nothing };

// Waits for the descriptor to become readable, at most `ms`, unless woken.
Ready readable(int fd, std::chrono::milliseconds ms, const WatchWake* wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, static_cast<int>(std::max<std::int64_t>(0, ms.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Ready::nothing;
    if (p[1].revents & POLLIN) {
      wake->clear();
      return Ready::woken;
    }
    return Ready::events;
  }
}

}  // namespace

Result<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::start(const fs::path& root,
                                                                         std::optional<std::int64_t> changed_since) {
  util::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return fail("the folder watcher could not start: " + IoError::last().display());
  std::unique_ptr<FolderWatcher> w(new FolderWatcher(std::move(fd), root));
  w->changed_since_ = changed_since;
  const int wd = ::inotify_add_watch(w->fd_.get(), root.c_str(), kFolderMask & ~IN_DONT_FOLLOW);
  if (wd < 0) return fail("the library folder cannot be watched: " + IoError::last().display());
  w->folders_.emplace(wd, root);
  // Looked at once its watch is in place: a change after this is an event.
  if (struct stat st {}; ::stat(root.c_str(), &st) == 0) w->note_if_changed(root, st);
  for (const fs::path& child : list_dir_sorted(root)) w->watch_tree(child, nullptr);
  w->changed_since_.reset();  // folders that come later are watched, not looked back at
  return w;
}

void FolderWatcher::note_if_changed(const fs::path& folder, const struct stat& st) {
  if (!changed_since_) return;
  // An entry made, removed or renamed changes the folder's times; a folder
  // moved in has only its change time moved, and what lies beneath it keeps
  // its own times.
  const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  const std::int64_t ctime = std::int64_t{st.st_ctim.tv_sec} * 1000 + st.st_ctim.tv_nsec / 1'000'000;
  if (std::max(mtime, ctime) < *changed_since_) return;
  changed_.emplace_back(folder, folder != root_ && mtime < *changed_since_);
}

void FolderWatcher::watch_tree(const fs::path& folder, WatchBatch* batch) {
  const auto entry = source_entry(folder);  // ignored names and links stay unwatched
  if (!entry || !S_ISDIR(entry->st_mode)) return;
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kFolderMask);
  if (wd < 0) {
    // Out of watches (or the folder went): without a watch its changes would go
    // unseen, so the caller looks at everything once.
    if (batch && errno != ENOENT) batch->events.push_back(WatchEvent{WatchEventKind::Other, {}, true});
    return;
  }
  folders_.insert_or_assign(wd, folder);
  note_if_changed(folder, *entry);
  for (const fs::path& child : list_dir_sorted(folder)) watch_tree(child, batch);
}

bool FolderWatcher::watch_folder(const fs::path& folder) {
  const std::size_t before = folders_.size();
  watch_tree(folder, nullptr);
  return folders_.size() > before;
}

bool FolderWatcher::read_events(WatchBatch& batch) {
  alignas(inotify_event) char buf[64 * 1024];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        batch.events.push_back(WatchEvent{WatchEventKind::Other, {}, true});
        continue;
      }
      const auto folder = folders_.find(ev->wd);
      if (folder == folders_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        folders_.erase(folder);
        continue;
      }
      fs::path path = folder->second;
      if (ev->len > 0) path /= std::string(ev->name);
      const WatchEventKind kind = kind_of(ev->mask);
      if ((ev->mask & IN_ISDIR) && kind == WatchEventKind::Create) watch_tree(path, &batch);
      batch.events.push_back(WatchEvent{kind, {std::move(path)}, false});
    }
  }
}

std::optional<WatchBatch> FolderWatcher::next(std::chrono::milliseconds limit, const WatchWake* wake) {
  if (readable(fd_.get(), limit, wake) != Ready::events) return std::nullopt;
  WatchBatch batch;
  read_events(batch);
  // Quiet for the debounce, or at most ten of them while events keep coming.
  const auto give_up = Clock::now() + 10 * kWatchDebounce;
  while (Clock::now() < give_up) {
    const Ready ready = readable(fd_.get(), kWatchDebounce, wake);
    if (ready != Ready::events) break;
    read_events(batch);
  }
  return batch;
}

WatchWake::WatchWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WatchWake::wake() const {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);  // a full counter is a wake already pending
}

void WatchWake::clear() const {
  std::uint64_t count = 0;
  if (fd_.valid()) (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace vornelic::scan
