/*
 * Renders an edit stack to bytes, parks them in a hidden staging file beside the destination, and
 * has the one-file import copy that file to its final name and catalog it. save_copy drives the
 * steps, and their order matters: the names are settled before rendering, cancellation is read
 * once the staging file exists, that file is removed as soon as the import returns, and the
 * photo's own edit stack is emptied last, so an earlier failure leaves the edits in place. The
 * descriptor from write_staging spans these steps, keeping the staging file locked against the
 * sweep of another save.
 */
#include "core/import/save_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/editor/export.h"
#include "core/exif/capture_stamp.h"
#include "core/import/import_file.h"
#include "core/import/sweep.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/query/subject_mask.h"
#include "core/query/edit_stack.h"
#include "core/runtime/runtime.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/atomic_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"
#include "core/util/unique_fd.h"
#include "core/util/unix_time.h"

namespace vornelic::import::save_copy {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;

constexpr std::string_view kTarget = "vornelic_app_lib::commands::editor";
constexpr unsigned kMaxCopyNumber = 100000;

// Changes the bytes A to Z and leaves the rest alone, so multi-byte UTF-8 sequences pass through
// whole and the locale plays no part.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text after the last dot of the file name; a single leading dot starts none.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Splits at the same dot as extension_of, so the two agree: "a.b.PNG" gives "a.b" and "PNG". A
// name such as ".png" is all stem and has no extension.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

struct Source {
  std::string relative;  // as stored, relative to the root
  fs::path original;     // absolute
  // None when the column is NULL; the copy is then neither stamped nor given a time in the catalog
  // by save_copy.
  std::optional<std::int64_t> capture_time;
  std::uint32_t orientation = 1;
};

// Two levels of result: a failure is a database error, while a success holding none means that no
// asset has this id. save_copy turns the two into different reply texts.
Result<std::optional<Source>, LibraryError> load_source(library::Library& library, const Uuid& id) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT original_path, capture_time, orientation FROM assets WHERE id = ?1"));
  st.bind(1, id.to_string());
  if (!VORNELIC_TRY(st.step())) return std::optional<Source>();
  Source s;
  s.relative = st.column_text(0);
  s.original = library::paths::resolve_library_path(library.root, s.relative);
  s.capture_time = st.column_opt_int64(1);
  // A NULL orientation leaves the default of 1, which in EXIF means upright.
  if (auto o = st.column_opt_int64(2)) s.orientation = static_cast<std::uint32_t>(*o);
  return std::optional<Source>(std::move(s));
}

// An empty string stands for an id without a row, which keeps that case apart from a database
// error.
Result<std::string, LibraryError> path_of_asset(library::Library& library, const std::string& id) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT original_path FROM assets WHERE id = ?1"));
  st.bind(1, id);
  if (!VORNELIC_TRY(st.step())) return std::string();
  return util::lossy_utf8(library::paths::resolve_library_path(library.root, st.column_text(0)).string());
}

// The destination relative to the root, component by component; none outside it.
std::optional<fs::path> under_root(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  // What is left of the path once the root's components are used up: root /lib and path
  // /lib/2024/a.jpg give 2024/a.jpg. Whole components are compared, so /library/a.jpg is not under
  // /lib. The comparison is on the text of the paths and does not ask the file system.
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  // The root itself is no destination, so a path equal to it counts as outside.
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The rendered bytes placed as the hidden staging file, whole or not at all.
// The staging file stays locked until the returned descriptor closes (after it
// is removed), so that the sweep of staging files a killed save left, which
// runs here first and after an open, takes no other save's file.
Result<util::UniqueFd, std::string> write_staging(const fs::path& root, const fs::path& relative_dir,
                                                  const fs::path& staging, std::string_view bytes) {
  namespace atomic = util::atomic_file;
  auto failed = [&](const auto& e) { return fail(fmt::format("writing {}: {}", util::lossy_utf8(staging.string()), e.display())); };
  // The sweep and the temporary file both work through this directory descriptor, so they act on
  // the very folder that was opened beneath the root.
  auto dir = util::make_dirs_beneath(root, relative_dir.generic_string());
  if (!dir) return failed(dir.error());
  const std::size_t swept = sweep::remove_save_copy_leftovers(dir->get());
  if (swept != 0)
    log::info(kTarget, fmt::format("[editor_save_copy] removed {} staging files an interrupted save left in {}", swept,
                                   util::lossy_utf8(staging.parent_path().string())));
  auto temp = atomic::Temporary::create(dir->get(), staging.parent_path(), {.stem = staging.filename().string(), .lock = true});
  if (!temp) return failed(temp.error().cause());
  // The lock belongs to the open file, so a second descriptor of it keeps the
  // lock past the temporary's close at the rename.
  util::UniqueFd held(::fcntl(temp->fd(), F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return failed(IoError::last());
  if (auto w = temp->write(bytes); !w) return failed(w.error().cause());
  // Synced before the rename, so that the staging name does not appear on disk ahead of the bytes
  // it stands for.
  if (auto s = temp->sync(); !s) return failed(s.error().cause());
  if (auto r = temp->rename_to(staging.filename().string(), atomic::Replace::never); !r) return failed(r.error().cause());
  return held;
}

// A failed removal is logged and not returned: the callers already know how the save went, and a
// leftover hidden file must not change that answer. A later save into the same folder sweeps
// leftovers.
void remove_staging_file(const fs::path& root, const fs::path& staging) {
  auto relative = under_root(root, staging);
  auto removed = relative ? util::remove_beneath(root, relative->generic_string())
                          : Result<void, IoError>(fail(IoError::with_text(std::errc::invalid_argument, "not under the library root")));
  if (!removed)
    log::warn(kTarget, fmt::format("[editor_save_copy] removing staging file {} failed: {}",
                                   util::lossy_utf8(staging.string()), removed.error().display()));
}

// One such operation anywhere in the stack is enough to make the copy a PNG, since JPEG has no
// alpha channel.
bool has_background_removal(const editor::EditStack& stack) {
  for (const auto& op : stack.ops)
    if (std::holds_alternative<editor::BackgroundRemoval>(op)) return true;
  return false;
}

}  // namespace

std::optional<fs::path> edited_copy_name(const fs::path& base) {
  const std::string name = base.filename().string();
  // Without this check ".." would split at its second dot into the stem "." and give a copy called
  // "._edited_1.jpg".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string stem = util::lossy_utf8(stem_of(name));
  if (stem.empty()) return std::nullopt;
  // The extension names the format to be written, not the photo's own: IMG.PNG leads to
  // IMG_edited_1.png, IMG.HEIC to IMG_edited_1.jpg.
  const std::string ext = lower_ascii(util::lossy_utf8(extension_of(name))) == "png" ? "png" : "jpg";
  const fs::path folder = base.parent_path();
  // Counts up from 1 each time, so gaps are filled: with _edited_1 and _edited_3 on disk the
  // answer is _edited_2. The name is looked up here, not reserved.
  for (unsigned n = 1; n <= kMaxCopyNumber; ++n) {
    const std::string candidate = fmt::format("{}_edited_{}.{}", stem, n, ext);
    const fs::path path = folder.empty() ? fs::path(candidate) : folder / candidate;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;
  }
  return std::nullopt;
}

fs::path staging_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = "save-copy";
  // The fresh UUID keeps two saves that chose the same destination from sharing a staging file.
  // The destination's name follows it, with its extension, unless that name is empty or not UTF-8.
  const std::string file = ".save-copy-" + Uuid::new_v4().to_string() + "-" + name;
  const fs::path parent = destination.parent_path();
  return parent.empty() ? fs::path(file) : parent / file;
}

// A success holding none means cancelled. The work is done on the calling thread, which is held
// until the import has finished.
Result<std::optional<SavedCopy>, std::string> save_copy(library::Library& library, const Uuid& id,
                                                        const editor::EditStack& stack, const Hooks& hooks) {
  using Out = std::optional<SavedCopy>;
  auto loaded = load_source(library, id);
  if (!loaded) return fail(loaded.error().display());
  if (!*loaded) return fail(fmt::format("asset {} not found", id.to_string()));
  const Source& source = **loaded;
  const std::string shown_original = util::lossy_utf8(source.original.string());

  fs::path base = source.original;
  // Changed before the name search, so that the search looks for a free .png: IMG.jpg with its
  // background removed becomes IMG_edited_1.png. This alters the path in memory alone.
  if (has_background_removal(stack)) base.replace_extension("png");
  auto destination = edited_copy_name(base);
  if (!destination) return fail("could not resolve a free _edited_N path next to " + shown_original);
  // A last check before anything is written. Names from edited_copy_name have a longer stem than
  // their base, so the two are not expected to meet.
  if (*destination == source.original) return fail(std::string("refusing to overwrite the original file"));
  auto relative = under_root(library.root, *destination);
  if (!relative)
    return fail(fmt::format("resolved destination {} is not under the library root",
                            util::lossy_utf8(destination->string())));
  // The reply's text, made before anything is written: a folder whose name is
  // not UTF-8 cannot fail the save once the copy is in the library.
  const std::string dest_text = util::lossy_utf8(destination->string());
  const fs::path staging = staging_path(*destination);
  // The format is derived from the destination's name, so the choice of extension made above also
  // decides how the bytes are encoded.
  const editor::ExportOptions options{source.orientation, 92, editor::format_for(*destination)};

  // Loaded ahead of the render, so a mask that cannot be read ends the save before any file
  // exists. No mask is not an error: the renderer then gets a null pointer.
  auto mask = query::subject_mask::load_mask_for_stack(library, stack, id);
  if (!mask) return fail(std::move(mask).error());

  hooks.stage(false);
  // Rendered on this thread: the save runs on a worker of its own, and waiting
  // here for a thread of some pool would only hold this one idle.
  auto rendered = [&]() -> Result<std::string, std::string> {
    auto bytes = editor::render_export_bytes(stack, editor::ExportSource{library.root, source.relative}, options,
                                             *mask ? &**mask : nullptr);
    if (!bytes) return fail(bytes.error().display());
    if (!source.capture_time) return std::move(*bytes);
    auto stamped = exif::capture_stamp::with_capture_time(*bytes, *source.capture_time);
    // A failed stamp does not fail the save: the rendered bytes go on as they are, with a warning
    // in the log.
    if (!stamped) {
      log::warn(kTarget, "[editor_save_copy] the copy carries no capture time of its own",
                {{"asset_id", id.to_string()}, {"error", stamped.error()}});
      return std::move(*bytes);
    }
    return std::move(*stamped);
  }();
  if (!rendered) return fail(std::move(rendered).error());
  // Nothing reads this variable again. It has to stay a named local, because its destructor closes
  // the descriptor and so drops the lock, and that must wait until the staging file has been
  // removed.
  const util::UniqueFd staging_lock = VORNELIC_TRY(write_staging(library.root, relative->parent_path(), staging, *rendered));

  // The staging file is the one thing to undo here: no row has been written and the photo's edits
  // are untouched. Past this point the flag is not read again.
  if (compute::is_cancelled(hooks.cancelled ? *hooks.cancelled : nullptr)) {
    remove_staging_file(library.root, staging);
    return Out();
  }

  auto context = std::make_shared<ImportContext>();
  context->root = library.root;
  context->decoders = thumb_cache::decoder_registry();
  context->clock = library.clock;
  context->device = library.op_device;
  context->importer_offset_minutes = 0;
  // Makes the catalog write journal a file-added operation in the same transaction as the asset
  // row.
  context->record_file_ops = true;
  ImportItem item;
  item.source = staging;
  // A copy rather than a move, which is why the staging file is still there to be removed
  // afterwards. The path is relative to the root set in the context.
  item.placement = destination::CopyTo{relative->generic_string()};

  hooks.stage(true);
  auto outcome = runtime::block_on(pipeline::import_file(std::move(item), context, library.pool));
  // Comes before the outcome is examined, so that the error returns below leave no staging file
  // behind either.
  remove_staging_file(library.root, staging);
  if (!outcome) return fail(outcome.error().display());
  SavedCopy saved{dest_text, {}};
  switch (outcome->kind) {
    case ImportEvent::Kind::FileImported: {
      saved.asset_id = outcome->asset_id;
      // Without a capture time on the photo, the new row keeps whatever time the import gave it.
      if (source.capture_time) {
        // What the copy's EXIF says, so this catalog agrees with every other.
        auto conn = library.pool->acquire();
        if (!conn) return fail(LibraryError(conn.error()).display());
        auto st = (*conn)->prepare("UPDATE assets SET capture_time = ?1 WHERE id = ?2");
        if (!st) return fail(LibraryError(st.error()).display());
        st->bind(1, exif::capture_stamp::stamped_ms(*source.capture_time)).bind(2, saved.asset_id);
        if (auto done = st->step(); !done) return fail(LibraryError(done.error()).display());
      }
      break;
    }
    case ImportEvent::Kind::FileSkipped: {
      // The content is an asset already: that asset is the copy, where it is,
      // with the capture time it has.
      saved.asset_id = outcome->asset_id;
      auto path = path_of_asset(library, saved.asset_id);
      if (!path) return fail(path.error().display());
      if (!path->empty()) saved.dest = *path;
      break;
    }
    case ImportEvent::Kind::FileFailed: return fail("registering saved copy failed: " + outcome->error);
    default: return fail("unexpected import event for save_copy: " + debug_text(*outcome));
  }

  // Reached both for a new asset and for content already held: either way the edited picture
  // exists as an asset, so storing an empty stack on the photo loses nothing of it.
  auto cleared = query::edit_stack::store_edit_stack(library, id, editor::EditStack{}, util::now_unix_ms());
  if (!cleared) return fail(cleared.error().display());
  return Out(std::move(saved));
}

}  // namespace vornelic::import::save_copy
