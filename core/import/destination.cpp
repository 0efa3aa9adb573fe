/*
 * Places an original by copying it, moving it or leaving it where it is, and can take that back. A
 * copy or move first opens the destination folder beneath the root, then works through that
 * descriptor, trying the planned name and after it numbered ones until one is free or already
 * holds the same bytes. The name that was used, which may differ from the planned one, goes into
 * the stored path. The result also records whether the file was already there and whether a move
 * left its source, and undoing decides by these two.
 */
#include "core/import/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/import/copy.h"
#include "core/import/plan.h"
#include "core/library/error.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/util/confined.h"
#include "core/util/unique_fd.h"

namespace vornelic::import::destination {
// "2024/05/a.jpg" gives "2024/05" and "a.jpg"; a bare "a.jpg" gives an empty folder, which stands
// for the library root.
std::pair<std::string, std::string> split_destination(const std::string& destination) {
  const auto slash = destination.rfind('/');
  if (slash == std::string::npos) return {"", destination};
  return {destination.substr(0, slash), destination.substr(slash + 1)};
}

// Keeps the slash: "2024/05/a.jpg" with "b.jpg" gives "2024/05/b.jpg".
std::string sibling(const std::string& destination, const std::string& name) {
  const auto slash = destination.rfind('/');
  return slash == std::string::npos ? name : destination.substr(0, slash + 1) + name;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vornelic_core::import::destination";

// How a move ended: moved, or copied with the source left in place (its removal's error).
struct Moved {
  std::optional<IoError> source_left{};
};

// Links `from` into the open folder, removing the source afterwards; across
// file systems a copy (flushed with its folder) stands in for the link.
Result<Moved, IoError> move_into(const fs::path& from, int dir_fd, const std::string& name, const fs::path& shown) {
  // A hard link fails when the name exists, where a plain rename would replace the file, so this
  // one call both places the file and detects a taken name.
  if (::linkat(AT_FDCWD, from.c_str(), dir_fd, name.c_str(), 0) == 0) {
    if (::unlink(from.c_str()) != 0) {
      // Read before the unlinkat below, which may change errno. The new link is taken away so that
      // a failed move does not leave the file under two names.
      const IoError error = IoError::last();
      ::unlinkat(dir_fd, name.c_str(), 0);
      return fail(error);
    }
    return Moved{};
  }
  // Only a taken name ends the move here. Any other refusal of the link, such as EXDEV across file
  // systems, leads to the copy, which reports a taken name with the same error.
  if (errno == EEXIST) return fail(IoError::last());
  VORNELIC_TRY_VOID(copy::copy_into(from, dir_fd, name, shown));
  if (::unlink(from.c_str()) != 0) return Moved{IoError::last()};  // a read-only medium: both stay
  return Moved{};
}

Result<util::UniqueFd, IoError> destination_dir(const fs::path& root, const std::string& destination) {
  // Checked before any folder is made. The caller gets the folder open and names files relative to
  // it, so the path is not resolved again for the placement.
  if (!util::is_plain_relative(destination))
    return fail(IoError::with_text(std::errc::invalid_argument, "path leaves the library root"));
  return util::make_dirs_beneath(root, split_destination(destination).first);
}

Result<std::string, std::string> stored_path(const fs::path& root, const fs::path& target) {
  auto relative = library::library_relative_path(root, target);
  if (!relative) return fail("relativize failed: " + relative.error().display());
  return std::move(*relative);
}

// Whether the entry `name` of the folder is a regular file holding exactly the
// bytes of `source`.
bool same_content(const fs::path& source, int dir_fd, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a link, which then counts as other content, and O_NONBLOCK
  // keeps both opens from waiting on a FIFO.
  util::UniqueFd there(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  util::UniqueFd from(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat a {}, b {};
  if (!there.valid() || !from.valid() || ::fstat(there.get(), &a) != 0 || ::fstat(from.get(), &b) != 0) return false;
  // Different sizes settle the question without reading. Two empty files pass and count as the
  // same content.
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  char x[65536], y[sizeof x];
  for (;;) {
    const ssize_t n = ::read(there.get(), x, sizeof x);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A read may return less than asked for, so the source is read until it fills the same chunk:
    // with n = 65536 and a first read of 4096, the next one asks for 61440 at offset 4096. A
    // source that ends early counts as different.
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::read(from.get(), y + got, static_cast<std::size_t>(n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
  }
}

// The planned name can be taken between the plan and the placement by another
// import into the same folder (another device on the share). Other content
// there gives way to the next free numbered name; the same content is this
// file already placed.
constexpr std::uint64_t kNameAttempts = 1000;

struct Named {
  std::string name;
  bool already_there = false;
};

// `place` must refuse a taken name with "File exists" and leave that file alone, since this is the
// only error that leads to another name. Trying first and comparing afterwards leaves no gap
// between a check and the placement.
Result<Named, IoError> place_under_free_name(int dir_fd, const std::string& planned, const fs::path& source,
                                             const std::function<Result<void, IoError>(const std::string&)>& place) {
  std::string name = planned;
  for (std::uint64_t n = 2;; ++n) {
    auto placed = place(name);
    if (placed) return Named{name};
    if (placed.error().code != std::errc::file_exists) return fail(placed.error());
    if (same_content(source, dir_fd, name)) return Named{name, true};
    // Here n is the number to try next. It starts at 2 and the limit is 1000, so the planned name
    // and the numbers 2 to 1000 are tried, 1000 names in all, before "File exists" goes to the
    // caller.
    if (n > kNameAttempts) return fail(placed.error());
    log::info(kTarget, "[import] " + name + " was taken meanwhile by other content; trying the next name");
    // Built from the planned name, not from the last one tried, so numbers do not pile up in the
    // name.
    name = plan::numbered_name(planned, n);
  }
}

}  // namespace

Result<PlacedFile, std::string> place_file(const FilePlacement& placement, const fs::path& root, const fs::path& source) {
  if (const auto* copy_to = std::get_if<CopyTo>(&placement)) {
    auto dir = destination_dir(root, copy_to->destination);
    if (!dir) return fail("copy failed: " + dir.error().display());
    auto copied = place_under_free_name(dir->get(), split_destination(copy_to->destination).second, source,
                                        [&](const std::string& name) {
                                          return copy::copy_into(source, dir->get(), name,
                                                                 root / sibling(copy_to->destination, name));
                                        });
    if (!copied) return fail("copy failed: " + copied.error().display());
    PlacedFile placed{VORNELIC_TRY(stored_path(root, root / sibling(copy_to->destination, copied->name))), source};
    placed.already_there = copied->already_there;
    return placed;
  }
  if (const auto* move_to = std::get_if<MoveTo>(&placement)) {
    auto dir = destination_dir(root, move_to->destination);
    if (!dir) return fail("move failed: " + dir.error().display());
    // Filled by the lambda only when a move succeeds; it stays empty when the loop ends at a file
    // with the same content.
    Moved moved;
    auto named = place_under_free_name(dir->get(), split_destination(move_to->destination).second, source,
                                       [&](const std::string& name) -> Result<void, IoError> {
                                         moved = VORNELIC_TRY(move_into(source, dir->get(), name,
                                                                        root / sibling(move_to->destination, name)));
                                         return {};
                                       });
    if (!named) return fail("move failed: " + named.error().display());
    PlacedFile placed{VORNELIC_TRY(stored_path(root, root / sibling(move_to->destination, named->name))), source};
    placed.already_there = named->already_there;
    if (!named->already_there && moved.source_left) placed.source_kept = moved.source_left->display();
    return placed;
  }
  // In place nothing on disk is touched; this fails only when no path relative to the root can be
  // formed.
  return PlacedFile{VORNELIC_TRY(stored_path(root, source)), source};
}

// Takes exactly the given name and tries no numbered ones, so a taken `to` is an error.
Result<void, IoError> move_file(const fs::path& from, const fs::path& to) {
  const fs::path parent = to.parent_path();
  if (to.has_filename() && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(IoError{ec, {}});
  }
  util::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(IoError::last());
  const Moved moved = VORNELIC_TRY(move_into(from, dir.get(), to.filename().string(), to));
  if (moved.source_left) return fail(*moved.source_left);
  return {};
}

void undo_placement(const FilePlacement& placement, const fs::path& root, const PlacedFile& placed) {
  if (placed.already_there) return;  // another import's file
  const fs::path placed_at = library::paths::resolve_library_path(root, placed.stored_path);
  // A move that kept its source ended as a copy and is undone like one: moving it back would meet
  // the source still under its old name.
  if (std::holds_alternative<CopyTo>(placement) || placed.source_kept) {
    // The copy is a library file: removed through its folder opened beneath the root.
    if (auto removed = util::remove_beneath(root, placed.stored_path); !removed)
      log::warn(kTarget, "[import] failed to remove orphaned copy " + library::display_path(placed_at) + ": " +
                             removed.error().display());
  } else if (std::holds_alternative<MoveTo>(placement)) {
    if (auto moved = move_file(placed_at, placed.source_path); !moved)
      log::warn(kTarget, "[import] failed to move " + library::display_path(placed_at) + " back to " +
                             library::display_path(placed.source_path) + ": " + moved.error().display());
  }
}

}  // namespace vornelic::import::destination
