/*
 * Exports catalog assets one at a time into an existing folder. For each id the catalog row and
 * the edit stack are read, the file name is reduced to a plain one, and the asset is then either
 * rendered with its edits or copied byte for byte. Copies are written to a locked temporary,
 * synced, and only then renamed to a free name. Errors travel up as display texts and are gathered
 * in the summary, while the shared cancel flag is polled between assets and handed down into the
 * render and the copy.
 */
#include "core/query/asset_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/editor/export.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/query/edit_stack.h"
#include "core/query/subject_mask.h"
#include "core/util/atomic_file.h"
#include "core/util/confined_original.h"
#include "core/util/file_io.h"
#include "core/util/file_times.h"
#include "core/util/unique_fd.h"

namespace vornelic::query::asset_export {

namespace fs = std::filesystem;

namespace {

// Clash counters tried before giving up on a folder that seems to hold them all.
constexpr unsigned kMaxCounter = 100'000;

// Splits at the last dot and leaves the dot out of both parts: "a.tar.gz" gives "a.tar" and "gz".
// A dot in first place belongs to the stem, so ".profile" has no extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The counter goes before the extension so that the file type survives: "IMG.jpg" with n = 2
// becomes "IMG (2).jpg". Zero stands for the unchanged name.
std::string candidate(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  auto [stem, ext] = split_extension(name);
  if (ext.empty()) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}).{}", stem, n, ext);
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as a taken
// name.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct Asset {
  std::string relative;
  std::string filename;
  std::string kind;
  std::uint32_t orientation = 1;
};

// Three outcomes: an error text for a catalog failure, an empty optional for an id without a row,
// and the filled asset. The caller turns the empty one into its own "not found" text.
Result<std::optional<Asset>, std::string> look_up(library::Library& library, const Uuid& id) {
  auto conn = library.pool->acquire();
  if (!conn) return fail(library::LibraryError(conn.error()).display());
  auto st = (*conn)->prepare("SELECT original_path, filename, kind, orientation FROM assets WHERE id = ?1");
  if (!st) return fail(library::LibraryError(st.error()).display());
  st->bind(1, id.to_string());
  auto row = st->step();
  if (!row) return fail(library::LibraryError(row.error()).display());
  if (!*row) return std::optional<Asset>();
  Asset asset{st->column_text(0), st->column_text(1), st->column_text(2)};
  // A NULL orientation leaves the default of 1.
  if (auto o = st->column_opt_int64(3)) asset.orientation = static_cast<std::uint32_t>(*o);
  return std::optional<Asset>(std::move(asset));
}

constexpr std::string_view kCancelled = "export cancelled";

// Chooses between rendering and copying. A stack without ops, or edits on something other than a
// photo, leads to the plain copy of the original.
Result<void, std::string> export_one(library::Library& library, const Uuid& id, const fs::path& dest_dir,
                                     const compute::CancelFlag* cancel) {
  auto asset = VORNELIC_TRY(look_up(library, id));
  if (!asset) return fail(fmt::format("asset {} not found", id.to_string()));
  auto stack = edit_stack::load_edit_stack(*library.pool, id);
  if (!stack) return fail(stack.error().display());
  const std::string name = sanitized_name(asset->filename, id.to_string());
  if (*stack && !(*stack)->ops.empty() && asset->kind == "photo") {
    // Rendered with its edits; a cut-out keeps its transparency as PNG.
    const editor::EditStack& edits = **stack;
    std::string output = name;
    if (std::ranges::any_of(edits.ops, [](const auto& op) { return std::holds_alternative<editor::BackgroundRemoval>(op); })) {
      auto [stem, ext] = split_extension(name);
      output = stem + ".png";
    }
    auto mask = VORNELIC_TRY(subject_mask::load_mask_for_stack(library, edits, id));
    // The free name is looked up after the extension may have changed, so a cut-out of "beach.jpg"
    // is checked against "beach.png". The format is then taken from this same path.
    const fs::path destination = unique_destination_path(dest_dir, output);
    const editor::ExportOptions options{asset->orientation, 92, editor::format_for(destination)};
    auto exported = editor::export_image(edits, editor::ExportSource{library.root, asset->relative}, destination, options,
                                         mask ? &*mask : nullptr, cancel);
    if (!exported) return fail(exported.error().display());
    return {};
  }
  VORNELIC_TRY_VOID(copy_original(library.root, asset->relative, dest_dir, name, cancel));
  return {};
}

}  // namespace

std::string sanitized_name(std::string_view filename, std::string_view fallback) {
  const std::size_t cut = filename.find_last_of("/\\");
  if (cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string out;
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative,
  // compare below 0x20 and be dropped.
  for (char c : filename)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  // Tested after the filtering, because dropping a control character can itself leave "..", or
  // nothing at all.
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

// The answer holds only for the moment of the look, as nothing reserves the name. copy_original
// therefore relies on a rename that refuses to replace, and asks here again when it loses the
// name.
fs::path unique_destination_path(const fs::path& dir, std::string_view name) {
  for (unsigned n = 0; n < kMaxCounter; ++n) {
    fs::path p = dir / candidate(name, n);
    if (!exists_no_follow(p)) return p;
  }
  return dir / candidate(name, kMaxCounter);
}

Result<fs::path, std::string> copy_original(const fs::path& root, std::string_view relative, const fs::path& dest_dir,
                                            std::string_view name, const compute::CancelFlag* cancel) {
  const fs::path source = library::paths::resolve_library_path(root, relative);
  fs::path destination = unique_destination_path(dest_dir, name);
  // Captures `destination` by reference, so after a retry the message names the path tried last.
  auto failed = [&](const IoError& e) {
    return fail(fmt::format("copying {} to {}: {}", library::display_path(source), library::display_path(destination),
                            e.display()));
  };
  auto in = util::OriginalFile::open(root, relative);
  if (!in) return failed(in.error().io());
  // Taken from the open descriptor rather than the path, so the mode and dates belong to the very
  // file whose bytes are copied.
  struct stat st {};
  if (::fstat(in->fd(), &st) != 0) return failed(IoError::last());

  util::UniqueFd dir(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(IoError::last());
  // Hidden while it is written and locked, so that a later export's sweep
  // leaves it; removed by any failure below.
  namespace atomic = util::atomic_file;
  // The mask keeps the permission bits of the original's mode and drops the file type bits.
  auto temp = atomic::Temporary::create(dir.get(), dest_dir,
                                        {.stem = "." + std::string(name), .mode = st.st_mode & 07777, .lock = true});
  if (!temp) return failed(temp.error().cause());
  std::optional<IoError> write_failed;
  bool stopped = false;
  // Returning false stops the reading. The callback notes why in `stopped` or `write_failed`, and
  // these are tested before the reader's own result, so a cancel gives its plain text and a write
  // error keeps its cause.
  auto copied = in->read_chunks([&](std::span<const unsigned char> chunk) {
    if (cancel && compute::is_cancelled(*cancel)) {
      stopped = true;
      return false;
    }
    auto w = temp->write(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    if (!w) write_failed = w.error().cause();
    return w.has_value();
  });
  if (stopped) return fail(std::string(kCancelled));
  if (write_failed) return failed(*write_failed);
  if (!copied) return failed(copied.error().io());
  // The copy keeps the original's dates, as the library's own copies do.
  if (auto kept = util::carry_file_times(temp->fd(), st); !kept) return failed(kept.error());
  // The dates are set after the last write, since writing would change the modification time.
  // Syncing before the rename means the final name appears only once the contents have been
  // flushed.
  if (auto synced = temp->sync(); !synced) return failed(synced.error().cause());
  // Another writer may take the name between the look and the rename: the rename
  // never replaces, so the next free name is tried.
  for (unsigned attempt = 0;; ++attempt) {
    auto renamed = temp->rename_to(destination.filename().string(), atomic::Replace::never);
    if (renamed) break;
    // Only a taken name is worth another try. Attempts run from 0 to 16, so the first rename may
    // be followed by up to 16 more before the error is returned.
    if (renamed.error().cause().code != std::errc::file_exists || attempt >= 16) return failed(renamed.error().cause());
    destination = unique_destination_path(dest_dir, name);
  }
  (void)temp->sync_folder();
  // A failed folder sync is ignored, as the file already has its final name by then.
  return destination;
}

ExportSummary export_assets(library::Library& library, const std::vector<Uuid>& ids, const fs::path& dest_dir,
                            const compute::CancelFlag* cancel) {
  ExportSummary summary;
  // A folder that cannot be opened skips the sweep without ending the export; copy_original then
  // reports the problem for each asset it is asked to copy.
  if (util::UniqueFd dir(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    (void)util::atomic_file::remove_unlocked_matching(dir.get(), editor::is_export_temporary);
  // The ids are taken as given: one that occurs twice is exported twice, the second time under the
  // next free name, and counts twice.
  for (const Uuid& id : ids) {
    if (cancel && compute::is_cancelled(*cancel)) {
      summary.cancelled = true;
      break;
    }
    auto one = export_one(library, id, dest_dir, cancel);
    if (one) {
      // An asset that finished counts even if the flag was set meanwhile. When it was the last
      // one, `cancelled` stays false because nothing was left out.
      ++summary.exported;
      continue;
    }
    // The asset the cancel stopped is neither exported nor failed.
    if (cancel && compute::is_cancelled(*cancel)) {
      summary.cancelled = true;
      break;
    }
    summary.failed.push_back({id, std::move(one).error()});
  }
  return summary;
}

}  // namespace vornelic::query::asset_export
