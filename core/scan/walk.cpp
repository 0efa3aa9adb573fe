#include "core/scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <variant>

#include "core/util/file_io.h"
#include "core/util/unique_fd.h"

namespace vornelic::scan {
namespace {

namespace fs = std::filesystem;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Skipped before any metadata is read: a UTF-8 name that the ignore rule takes.
bool skipped_by_name(std::string_view name) { return util::is_valid_utf8(name) && is_ignored_name(name); }

struct DirEntry {
  std::string name;
  unsigned char type;  // the listing's own file type (DT_*), DT_UNKNOWN when not told

  bool operator<(const DirEntry& other) const { return name < other.name; }
};

// The entries of a folder, sorted by name as bytes. Reads the folder through
// its own descriptor so that the caller can look at the entries relative to it.
std::vector<DirEntry> sorted_entries(int dir_fd) {
  std::vector<DirEntry> names;
  // getdents64 straight into one buffer per thread: a whole library is listed
  // folder by folder, and a DIR stream per folder would cost as much as its entries.
  struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
  };
  alignas(LinuxDirent64) static thread_local char buffer[64 * 1024];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an unreadable rest of the listing counts as not there
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(DirEntry{std::string(name), entry->d_type});
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

util::UniqueFd open_dir_at(int parent, const char* name) {
  return util::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

util::UniqueFd open_dir(const fs::path& path) {
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Folders a walk holds open at once besides its root. A tree is as deep as
// anyone (or any peer) makes it; one descriptor per level would run out at the
// process's limit (1,024 by default) and silently leave the rest of the tree out.
constexpr std::size_t kOpenFolders = 32;

// The folders from a walk's root down to the one being read, each with its
// listing and how far it has been read, plus the walker's own `State`. Only the
// root and the deepest kOpenFolders folders keep their descriptors; a folder
// whose descriptor was given up is opened again from the root, name by name
// and never through a link, and only if it is still the same folder.
template <typename State>
class FolderStack {
 public:
  struct Frame {
    std::string name;  // within its parent
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    State state{};
    util::UniqueFd fd{};
    dev_t dev = 0;  // its identity, taken when its descriptor is given up
    ino_t ino = 0;
  };

  FolderStack(util::UniqueFd root, State state) {
    std::vector<DirEntry> entries = sorted_entries(root.get());
    frames_.push_back(Frame{{}, std::move(entries), 0, std::move(state), std::move(root)});
  }

  bool empty() const { return frames_.empty(); }
  Frame& top() { return frames_.back(); }
  // The next unread entry of the deepest folder, none when it is read to the end.
  const DirEntry* next_entry() {
    Frame& frame = frames_.back();
    return frame.next < frame.entries.size() ? &frame.entries[frame.next++] : nullptr;
  }

  // The deepest folder's descriptor, opened again when it was given up; -1
  // when it can no longer be reached as the same folder.
  int fd() {
    Frame& frame = frames_.back();
    if (frame.fd.valid()) return frame.fd.get();
    int at = frames_.front().fd.get();
    util::UniqueFd passing;  // an ancestor held only on the way down
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      Frame& step = frames_[i];
      if (step.fd.valid()) {
        at = step.fd.get();
        continue;
      }
      util::UniqueFd opened = open_dir_at(at, step.name.c_str());
      struct stat st {};
      if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || st.st_dev != step.dev || st.st_ino != step.ino)
        return -1;
      if (frames_.size() - i <= kOpenFolders) {
        step.fd = std::move(opened);
        at = step.fd.get();
      } else {
        passing = std::move(opened);
        at = passing.get();
      }
    }
    return frame.fd.get();
  }

  // Enters sub-folder `name` of the deepest folder; false when it cannot be opened.
  bool descend(const std::string& name, State state) {
    const int parent = fd();
    if (parent < 0) return false;
    util::UniqueFd child = open_dir_at(parent, name.c_str());
    if (!child.valid()) return false;
    std::vector<DirEntry> entries = sorted_entries(child.get());
    frames_.push_back(Frame{name, std::move(entries), 0, std::move(state), std::move(child)});
    if (frames_.size() > kOpenFolders + 1) give_up(frames_[frames_.size() - kOpenFolders - 1]);
    return true;
  }

  void pop() { frames_.pop_back(); }

  // The next entry to look at, with its folder's descriptor in `dir_fd`; the
  // folders read to their end or no longer reachable are left on the way. None
  // once the walk is done.
  const DirEntry* next(int& dir_fd) {
    while (!frames_.empty()) {
      const DirEntry* entry = next_entry();
      if (entry && (dir_fd = fd()) >= 0) return entry;
      pop();
    }
    return nullptr;
  }

 private:
  static void give_up(Frame& frame) {
    if (!frame.fd.valid()) return;
    struct stat st {};
    if (::fstat(frame.fd.get(), &st) == 0) {
      frame.dev = st.st_dev;
      frame.ino = st.st_ino;
    }
    frame.fd.reset();
  }

  std::vector<Frame> frames_;
};

enum class Kind { Skip, Dir, File };

// source_entry for an entry of an open folder. The listing already tells the
// entry's own type (never a link's target) on most file systems; only where it
// does not is the entry looked at with fstatat, without following.
Kind entry_kind(int dir_fd, const DirEntry& entry) {
  if (skipped_by_name(entry.name)) return Kind::Skip;
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Skip;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
  }
  if (type == DT_DIR) return Kind::Dir;
  if (type == DT_REG) return Kind::File;
  return Kind::Skip;
}

// `dir` ends in "/"; each file goes to `on_file` with its folder's descriptor,
// its name and its path (that prefix and the name).
template <typename OnFile>
void collect_in(util::UniqueFd root, const std::string& dir, OnFile& on_file) {
  FolderStack<std::string> stack(std::move(root), dir);
  int dir_fd = -1;
  while (const DirEntry* entry = stack.next(dir_fd)) {
    switch (entry_kind(dir_fd, *entry)) {
      case Kind::Dir: stack.descend(entry->name, stack.top().state + entry->name + "/"); break;
      case Kind::File: on_file(dir_fd, entry->name, stack.top().state + entry->name); break;
      case Kind::Skip: break;
    }
  }
}

struct GroupedFolder {
  fs::path folder;
  // The group of this folder, found (or made) when its first file is met.
  std::optional<std::size_t> group;
};

void walk_grouped_in(util::UniqueFd root_fd, const fs::path& root, const fs::path& folder,
                     std::vector<SourceGroup>& groups, const compute::CancelFlag& cancel) {
  FolderStack<GroupedFolder> stack(std::move(root_fd), GroupedFolder{folder, std::nullopt});
  int dir_fd = -1;
  while (const DirEntry* entry = stack.next(dir_fd)) {
    if (compute::is_cancelled(cancel)) return;
    switch (entry_kind(dir_fd, *entry)) {
      case Kind::Dir: stack.descend(entry->name, GroupedFolder{stack.top().state.folder / entry->name, std::nullopt}); break;
      case Kind::File: {
        GroupedFolder& here = stack.top().state;
        if (!here.group) {
          for (std::size_t i = 0; i < groups.size() && !here.group; ++i)
            if (groups[i].root == root && groups[i].folder == here.folder) here.group = i;
          if (!here.group) {
            groups.push_back(SourceGroup{root, here.folder, {}});
            here.group = groups.size() - 1;
          }
        }
        groups[*here.group].files.push_back(here.folder / entry->name);
        break;
      }
      case Kind::Skip: break;
    }
  }
}

// Deepest first: a folder is removed as its parent's walk comes back from it.
void remove_empty_in(util::UniqueFd root) {
  FolderStack<std::monostate> stack(std::move(root), {});
  while (!stack.empty()) {
    const DirEntry* entry = stack.next_entry();
    if (!entry) {
      const std::string name = stack.top().name;
      stack.pop();
      const int parent = stack.empty() ? -1 : stack.fd();
      // Fails (ENOTEMPTY) for a folder that still holds anything: that is the point.
      if (parent >= 0) (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    if (util::is_valid_utf8(entry->name) && entry->name.starts_with('.')) continue;
    const int dir_fd = stack.fd();
    if (dir_fd < 0) {
      stack.pop();  // gone or replaced: nothing of it is removed
      continue;
    }
    unsigned char type = entry->type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) stack.descend(entry->name, {});
  }
}

}  // namespace

bool is_ignored_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  static constexpr std::array<std::string_view, 9> kIgnored = {
      "recycler", "#recycle", "$recycle.bin", "thumbs.db", "ehthumbs.db",
      "desktop.ini", "@eadir", "lost+found", "System Volume Information"};
  for (auto ignored : kIgnored)
    if (equals_ascii_nocase(name, ignored)) return true;
  return false;
}

std::optional<struct stat> source_entry(const fs::path& path) {
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != ".." && skipped_by_name(name.native())) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  return st;
}

std::vector<fs::path> list_dir_sorted(const fs::path& dir) {
  std::vector<fs::path> out;
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return out;
  for (const DirEntry& entry : sorted_entries(fd.get())) out.push_back(dir / entry.name);
  return out;
}

namespace {

template <typename OnFile>
void collect_below(const fs::path& path, OnFile& on_file, const std::function<void(const struct stat&)>& on_self) {
  const auto entry = source_entry(path);
  if (!entry) return;
  if (S_ISREG(entry->st_mode)) {
    on_self(*entry);
  } else if (S_ISDIR(entry->st_mode)) {
    util::UniqueFd fd = open_dir(path);
    std::string prefix = path.native();
    if (!prefix.ends_with('/')) prefix.push_back('/');
    if (fd.valid()) collect_in(std::move(fd), prefix, on_file);
  }
}

}  // namespace

void collect_files(const fs::path& path, std::vector<std::string>& out) {
  auto on_file = [&](int, const std::string&, std::string full) { out.push_back(std::move(full)); };
  collect_below(path, on_file, [&](const struct stat&) { out.push_back(path.native()); });
}

void collect_file_stats(const fs::path& path, std::vector<FoundFile>& out) {
  auto on_file = [&](int dir_fd, const std::string& name, std::string full) {
    struct stat st {};
    // Relative to the open folder: no walk down the whole path for every file.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.push_back(FoundFile{std::move(full), std::nullopt});
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(FoundFile{std::move(full), FileLook{st.st_size, st.st_mtim}});
    }
  };
  collect_below(path, on_file, [&](const struct stat& st) {
    out.push_back(FoundFile{path.native(), FileLook{st.st_size, st.st_mtim}});
  });
}

void walk_grouped(const fs::path& root, const fs::path& folder, std::vector<SourceGroup>& groups,
                  const compute::CancelFlag& cancel) {
  util::UniqueFd fd = open_dir(folder);
  if (fd.valid()) walk_grouped_in(std::move(fd), root, folder, groups, cancel);
}

GroupedSources group_sources(const std::vector<fs::path>& sources, const compute::CancelFlag& cancel) {
  GroupedSources out;
  for (const fs::path& source : sources) {
    if (compute::is_cancelled(cancel)) break;
    const auto entry = source_entry(source);
    if (!entry) continue;
    if (S_ISDIR(entry->st_mode)) {
      walk_grouped(source, source, out.groups, cancel);
    } else if (S_ISREG(entry->st_mode)) {
      out.loose_files.push_back(source);
    }
  }
  return out;
}

void remove_empty_dirs(const fs::path& folder) {
  util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) remove_empty_in(std::move(fd));
}

}  // namespace vornelic::scan
