#include "core/import/import_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <asio/post.hpp>

#include "core/compute/job.h"
#include "core/compute/oneshot.h"
#include "core/exif/parse.h"
#include "core/import/folder_dates.h"
#include "core/import/media.h"
#include "core/import/pipeline.h"
#include "core/import/placements.h"
#include "core/import/store.h"
#include "core/library/paths.h"
#include "core/media_types/facts.h"
#include "core/observability/log.h"
#include "core/runtime/runtime.h"
#include "core/subprocess/ffmpeg.h"
#include "core/thumb_cache/image_size.h"
#include "core/util/byte_reader.h"
#include "core/util/confined.h"
#include "core/util/confined_original.h"
#include "core/util/exception_text.h"
#include "core/util/orientation.h"
#include "core/util/unique_fd.h"
#include "core/video_frame/video_frame.h"

namespace vornelic::import::pipeline {
namespace {

namespace fs = std::filesystem;
using library::LibraryError;
using thumb_cache::SourceKind;

constexpr std::string_view kTarget = "vornelic_core::import::pipeline";
constexpr std::string_view kVideoTarget = "vornelic_core::import::pipeline::video_stage";
// EXIF of a video, when it has any, sits in its first MiB; the rest is never read.
constexpr std::size_t kVideoExifBytes = 1 << 20;

using Outcome = Result<ImportEvent, LibraryError>;

std::span<const std::uint8_t> blob(const hash::ContentHash& h) { return {h.bytes.data(), h.bytes.size()}; }

std::string path_text(const fs::path& p) { return p.string(); }

// Everything found out about the file before anything is placed, read on the
// blocking pool: a photo's bytes are read once (and hashed from memory), a
// video is hashed as a stream and only its head is kept.
struct Prepared {
  std::optional<ImportEvent> decided{};  // an outcome already: not media, failed, skipped, restored
  SourceKind kind = SourceKind::JpegPng;
  std::string head{};
  hash::ContentHash hash{};
  // Photos: the whole file; videos: the first MiB. Shared with the decode job,
  // which may outlive the import of its file (a cancelled run).
  std::shared_ptr<const std::string> bytes = std::make_shared<const std::string>();
  std::uint64_t size = 0;
  // A file found in place: the descriptor it was hashed through, which every
  // later read of it uses (its path may name something else by then).
  std::shared_ptr<const util::UniqueFd> in_place{};
};

// The whole of an open regular file.
Result<std::string, IoError> read_all(int fd, std::uint64_t expected) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 1ull << 31)));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string, IoError> read_prefix(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::pread(fd, out.data() + have, limit - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last());
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// The duplicate check: none, or the existing asset (its id and whether trashed).
struct Known {
  std::string id;
  bool trashed = false;
};
Result<std::optional<Known>, LibraryError> find_known(library::db::Pool& pool, const hash::ContentHash& hash) {
  auto conn = VORNELIC_TRY(pool.acquire());
  auto st = VORNELIC_TRY(conn->prepare("SELECT id, deleted_at FROM assets WHERE original_hash = ?1"));
  st.bind_blob(1, blob(hash));
  if (!VORNELIC_TRY(st.step())) return std::optional<Known>{};
  Known known{st.column_text(0), !st.is_null(1)};
  if (!Uuid::parse(known.id)) return std::optional<Known>{};  // the catalog write reports it
  return std::optional<Known>{std::move(known)};
}

Result<Prepared, LibraryError> prepare(const ImportItem& item, const ImportContext& ctx, library::db::Pool& pool) {
  Prepared p;
  const std::string shown = path_text(item.source);
  // A file found in place is whatever another device put at a path it named:
  // it is read only as an original, through the one descriptor opened here, so
  // a link swapped in after the reconcile hashed the path is never followed.
  std::optional<util::OriginalFile> in_place;
  if (std::holds_alternative<destination::InPlace>(item.placement)) {
    auto opened = util::OriginalFile::open(ctx.root, item.source.lexically_relative(ctx.root).generic_string());
    if (!opened) {
      p.decided = ImportEvent::failed(shown, opened.error().display());
      return p;
    }
    in_place.emplace(std::move(*opened));
    auto head = in_place->read_prefix(kHeadBytes);
    if (!head) {
      p.decided = ImportEvent::failed(shown, head.error().display());
      return p;
    }
    p.head = std::move(*head);
  } else {
    auto head = read_head(item.source);
    if (!head) {
      p.decided = ImportEvent::failed(shown, head.error().display());
      return p;
    }
    p.head = std::move(*head);
  }
  auto kind = ctx.decoders->classify(p.head, item.source);
  if (!kind) {
    p.decided = ImportEvent::not_media(shown);
    return p;
  }
  p.kind = *kind;
  const bool video = p.kind == SourceKind::Video;

  // O_NONBLOCK: something else than a file in the file's place must not hang the import.
  util::UniqueFd fd(in_place ? ::fcntl(in_place->fd(), F_DUPFD_CLOEXEC, 0)
                             : ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    p.decided = ImportEvent::failed(shown, "hash failed: " + IoError::last().display());
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.decided = ImportEvent::failed(shown, "hash failed: not a regular file");
    return p;
  }
  if (!video && !item.known_hash) {
    auto bytes = read_all(fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (!bytes) {
      p.decided = ImportEvent::failed(shown, "hash failed: " + bytes.error().display());
      return p;
    }
    p.bytes = std::make_shared<const std::string>(std::move(*bytes));
    p.hash = hash::ContentHash::of_bytes(*p.bytes);
  } else if (item.known_hash) {
    p.hash = *item.known_hash;
  } else if (in_place) {
    auto digest = hash::hash_original(*in_place);
    if (!digest) {
      p.decided = ImportEvent::failed(shown, "hash failed: " + digest.error().display());
      return p;
    }
    p.hash = *digest;
  } else {
    auto digest = hash::hash_file(item.source);
    if (!digest) {
      p.decided = ImportEvent::failed(shown, "hash failed: " + digest.error().display());
      return p;
    }
    p.hash = *digest;
  }

  if (auto known = VORNELIC_TRY(find_known(pool, p.hash))) {
    if (!known->trashed) {
      p.decided = ImportEvent::skipped(shown, known->id);
      return p;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto at = static_cast<std::int64_t>(std::min(ctx.clock->now_ms(), kMax));
    oplog::AssetFieldChange change{oplog::OpValue::deleted_at(std::nullopt), {*Uuid::parse(known->id)}, at};
    VORNELIC_TRY_VOID(oplog::journal::record_asset_ops(pool, ctx.stamp(), change));
    p.decided = ImportEvent::restored(known->id, shown);
    return p;
  }

  if (video) {
    auto prefix = read_prefix(fd.get(), kVideoExifBytes);
    if (!prefix) {
      p.decided = ImportEvent::failed(shown, prefix.error().display());
      return p;
    }
    p.bytes = std::make_shared<const std::string>(std::move(*prefix));
    p.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    if (p.bytes->empty() && st.st_size > 0) {  // the caller brought the digest
      auto bytes = read_all(fd.get(), static_cast<std::uint64_t>(st.st_size));
      if (!bytes) {
        p.decided = ImportEvent::failed(shown, bytes.error().display());
        return p;
      }
      p.bytes = std::make_shared<const std::string>(std::move(*bytes));
    }
    p.size = p.bytes->size();
  }
  if (in_place) p.in_place = std::make_shared<const util::UniqueFd>(std::move(fd));
  return p;
}

std::optional<std::int64_t> exif_capture_time(const exif::parse::ExifSummary& exif, std::int32_t importer_offset) {
  if (!exif.capture) return std::nullopt;
  const std::int64_t offset = exif.capture->offset_minutes.value_or(importer_offset);
  return exif.capture->capture_local_ms - offset * 60'000;
}

// The background pool's thumbnail encode; a job that threw is a JobError.
asio::awaitable<Result<EncodeOutcome, compute::JobError>> encode_on_pool(util::RgbaImage image) {
  auto encoding = compute::run_on_background_pool([image = std::move(image)]() mutable {
    return encode_thumb(std::move(image));
  });
  co_return co_await std::move(encoding);
}

// The placed file for reading: the in-place file's own descriptor (a copy of
// it), else the copy this import placed, opened by its path.
util::UniqueFd opened_placed(const Prepared& p, const fs::path& placed) {
  if (p.in_place) return util::UniqueFd(::fcntl(p.in_place->get(), F_DUPFD_CLOEXEC, 0));
  return util::UniqueFd(::open(placed.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

struct Media {
  std::vector<ThumbFile> thumbs{};
  std::optional<EncodedThumb> unwritten{};  // a photo's thumbnail, for the disk once the file is placed
  std::optional<media_types::PixelSize> measured{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::string> failure{};  // the photo's thumbnail failed the file
};

// What a photo's one pool job gave: a failure of the file, or its measured
// size and then its thumbnail, unless the orientation died.
struct PhotoWork {
  std::optional<std::string> failure{};
  std::optional<media_types::PixelSize> measured{};
  std::optional<compute::JobError> orient_died{};
  std::optional<EncodedThumb> thumb{};
};

// A photo's pool work, before the file is placed: nothing of it waits for the
// disk. The thumbnail is the existing file's, or encoded for writing once the
// file is placed.
asio::awaitable<Media> photo_stage(const Prepared& p, const exif::parse::ExifSummary& exif, std::int64_t imported_at,
                                   const fs::path& source, const ImportContext& ctx) {
  Media m;
  // Reads the share: never on a task worker.
  auto reused = co_await runtime::run_blocking([&] {
    return reuse_existing_thumbnail(*p.bytes, source, p.hash, imported_at, exif.orientation, ctx.root);
  });
  if (reused) {
    m.thumbs.push_back(reused->thumb);
    m.measured = media_types::PixelSize{reused->width, reused->height};
    co_return m;
  }
  // Decode, orientation and encode are one job: the file's pixels stay with
  // one pool thread, and its pool work is not queued three times behind the
  // other files'. Each step is caught on its own, as a job of its own would be.
  // The bytes and the registry are shared with the job, which may outlive the
  // import of its file (a cancelled run).
  const std::uint32_t orientation = exif.orientation.value_or(1);
  auto work = [bytes = p.bytes, source, registry = ctx.decoders, kind = p.kind, orientation, body = ctx.orient_job] {
    PhotoWork done;
    auto decode = [&] { return decode_preview(*bytes, source, *registry, kind); };
    Result<DecodeOutcome, compute::JobError> decoded = compute::run_caught(decode);
    if (!decoded) {
      done.failure = "decode failed: " + decoded.error().display();
      return done;
    }
    if (!*decoded) {
      // Its display names the failure already ("decode failed: ...").
      done.failure = decoded->error().display();
      return done;
    }
    thumb_cache::ThumbnailSource source_image = std::move(**decoded);
    done.measured = util::orientation_swaps_axes(orientation)
                        ? media_types::PixelSize{source_image.source_height, source_image.source_width}
                        : media_types::PixelSize{source_image.source_width, source_image.source_height};
    auto orient = [&] { return body(std::move(source_image.image), orientation); };
    Result<util::RgbaImage, compute::JobError> upright = compute::run_caught(orient);
    if (!upright) {
      done.orient_died = upright.error();
      return done;
    }
    auto encode = [&] { return encode_thumb(std::move(*upright)); };
    Result<EncodeOutcome, compute::JobError> encoded = compute::run_caught(encode);
    if (!encoded) {
      done.failure = "thumbs failed: " + encoded.error().display();
      return done;
    }
    if (!*encoded) {
      done.failure = encoded->error().display();
      return done;
    }
    done.thumb = std::move(**encoded);
    return done;
  };
  auto working = compute::run_on_background_pool(std::move(work));
  Result<PhotoWork, compute::JobError> worked = co_await std::move(working);
  if (!worked) {
    m.failure = "decode failed: " + worked.error().display();
    co_return m;
  }
  if (worked->failure) {
    m.failure = std::move(worked->failure);
    co_return m;
  }
  m.measured = worked->measured;
  if (worked->orient_died) {
    // No stand-in picture: it would become this content's thumbnail for good.
    // The asset goes in without one and the thumbnail is made again when asked for.
    log::error(kTarget, "[import] orient_blocking joined with error: " + worked->orient_died->display());
    co_return m;
  }
  m.unwritten = std::move(worked->thumb);
  co_return m;
}

asio::awaitable<Media> video_stage(const Prepared& p, const fs::path& placed, std::int64_t imported_at,
                                   const ImportContext& ctx) {
  Media m;
  const std::string hex = p.hash.to_hex();
  auto program = ffmpeg::locate();
  if (!program) {
    log::warn(kVideoTarget, "[import] no ffmpeg binary found; " + library::display_path(placed) +
                                " imports without thumbnails");
    co_return m;
  }
  auto extract = [program = *program, root = ctx.root, relative = placed.lexically_relative(ctx.root).generic_string()] {
    return video_frame::first_frame(program, root, relative);
  };
  // A task that died is a warning like a failed extraction: the video goes in
  // without a picture, and its placed copy is not left behind without a row.
  Result<video_frame::FirstFrame, std::string> frame = fail(std::string());
  std::exception_ptr died;
  try {
    auto extracting = runtime::run_blocking(std::move(extract));
    frame = co_await std::move(extracting);
  } catch (...) {
    died = std::current_exception();
  }
  if (died) {
    log::warn(kVideoTarget, "[import] video frame extraction panicked: " + util::exception_text(died));
    co_return m;
  }
  if (!frame) {
    log::warn(kVideoTarget, "[import] video frame extraction failed: " + frame.error());
    co_return m;
  }
  m.duration_ms = frame->duration_ms;
  m.measured = media_types::PixelSize{frame->width, frame->height};
  auto encoded_job = encode_on_pool(std::move(frame->frame));
  Result<EncodeOutcome, compute::JobError> encoded = co_await std::move(encoded_job);
  if (!encoded || !*encoded) {
    const std::string text = !encoded ? encoded.error().display() : encoded->error().display();
    log::warn(kVideoTarget, "[import] video thumb encode failed: " + text, {{"hash", hex}});
    co_return m;
  }
  EncodedThumb thumb = std::move(**encoded);
  auto write = [&] { return write_thumb_file(ctx.root, p.hash, thumb, imported_at); };
  auto writing = runtime::run_blocking(std::move(write));
  auto written = co_await std::move(writing);
  if (!written) {
    log::warn(kVideoTarget, "[import] video thumb write failed: " + written.error().display(), {{"hash", hex}});
    co_return m;
  }
  m.thumbs.push_back(std::move(*written));
  co_return m;
}

std::string file_name_of(const std::string& stored) {
  const auto slash = stored.rfind('/');
  std::string name = slash == std::string::npos ? stored : stored.substr(slash + 1);
  return name.empty() ? std::string("unknown") : name;
}

// A photo's classes come from its EXIF, size and name: its bytes, dropped with
// its pool work, are not read.
media_types::FileClassification classify(const Prepared& p, const fs::path& placed, const media_types::ImportMetadata& meta) {
  if (p.kind != SourceKind::Video) return media_types::classify_file(std::string_view{}, meta);
  const util::UniqueFd fd = opened_placed(p, placed);
  if (fd.valid()) {
    util::FileSource source(fd.get());
    if (source.ok()) return media_types::classify_file(source, meta);
  }
  return media_types::classify_file(std::string_view{}, meta);
}

}  // namespace

std::optional<ReusedThumb> reuse_existing_thumbnail(std::string_view bytes, const fs::path& name,
                                                    const hash::ContentHash& hash, std::int64_t imported_at,
                                                    std::optional<std::uint32_t> orientation, const fs::path& root) {
  const fs::path thumb_path = library::thumbnail_path(root, hash, thumb_cache::kThumbEdge);
  auto stored = library::library_relative_path(root, thumb_path);
  if (!stored) return std::nullopt;
  auto there = util::open_regular_beneath(root, *stored);
  if (!there) return std::nullopt;
  const auto thumb_size = thumb_cache::read_image_size(there->fd, thumb_path);
  if (!thumb_size) return std::nullopt;
  auto source_size = thumb_cache::read_image_size(bytes, name);
  if (!source_size) return std::nullopt;
  if (orientation && util::orientation_swaps_axes(*orientation)) std::swap(source_size->width, source_size->height);
  return ReusedThumb{ThumbFile{*stored, imported_at, thumb_cache::kThumbEdge, thumb_size->width, thumb_size->height},
                     source_size->width, source_size->height};
}

asio::awaitable<Outcome> import_file(ImportItem item, std::shared_ptr<const ImportContext> context,
                                     std::shared_ptr<library::db::Pool> pool) {
  const ImportContext& ctx = *context;
  const std::string shown = path_text(item.source);
  auto prepare_job = [&] { return prepare(item, ctx, *pool); };
  auto preparing = runtime::run_blocking(std::move(prepare_job));
  Result<Prepared, LibraryError> prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared).error());
  Prepared p = std::move(*prepared);
  if (p.decided) co_return std::move(*p.decided);

  const bool video = p.kind == SourceKind::Video;
  exif::parse::ExifSummary exif = exif::parse::read_exif(*p.bytes);
  const Uuid id = Uuid::new_v4();
  const std::int64_t imported_at = now_ms();
  const std::optional<std::int64_t> exif_captured = exif_capture_time(exif, ctx.importer_offset_minutes);

  // A photo's pool work comes first: the placement, the thumbnail file and the
  // row wait for the disk, and the run starts the next file's pool work then.
  Media media;
  if (!video) {
    media = co_await photo_stage(p, exif, imported_at, item.source, ctx);
    if (media.failure) co_return ImportEvent::failed(shown, *media.failure);
    p.bytes = std::make_shared<const std::string>();
    if (item.after_pool_work) item.after_pool_work();
  }

  // Recorded before the file takes its name and dropped once its row is in or
  // its placement undone: a kill in between leaves the next import a record of it.
  std::optional<std::int64_t> placement;
  auto forget_placement = [&] {
    if (placement) {
      if (auto forgot = placements::forget(*pool, *placement); !forgot)
        log::warn(kTarget, "[import] the record of a placement stays: " + forgot.error().display());
    }
  };
  auto place_job = [&]() -> Result<destination::PlacedFile, std::string> {
    std::optional<placements::Placement> planned;
    if (const auto* copy_to = std::get_if<destination::CopyTo>(&item.placement))
      planned = placements::Placement{copy_to->destination, item.source, p.hash, false};
    else if (const auto* move_to = std::get_if<destination::MoveTo>(&item.placement))
      planned = placements::Placement{move_to->destination, item.source, p.hash, true};
    if (planned) {
      // In turn with the run's row writes: a writer waiting on SQLite's busy
      // handler sleeps past the moment the catalog is free.
      std::unique_lock<std::mutex> writing;
      if (ctx.catalog_writes) writing = std::unique_lock(ctx.catalog_writes->turn);
      auto recorded = placements::record(*pool, *planned);
      if (writing) writing.unlock();
      if (!recorded) return fail("copy failed: " + recorded.error().display());
      placement = *recorded;
    }
    auto placed_file = destination::place_file(item.placement, ctx.root, item.source);
    if (!placed_file) forget_placement();
    return placed_file;
  };
  // A photo's thumbnail goes to the share while the file is placed: neither
  // waits for the other's flushes. A file that then fails to be placed leaves
  // the thumbnail of its content, which a later import of it takes up.
  std::optional<compute::Receiver<Result<ThumbFile, IoError>>> thumb_writing;
  if (media.unwritten) {
    compute::Sender<Result<ThumbFile, IoError>> thumb_sender;
    thumb_writing.emplace(thumb_sender.receiver());
    auto write = [root = ctx.root, hash = p.hash, thumb = std::move(*media.unwritten), imported_at,
                  sender = std::move(thumb_sender)]() mutable {
      try {
        sender.send(write_thumb_file(root, hash, thumb, imported_at));
      } catch (...) {
        sender.send(fail(IoError::with_text(std::errc::io_error, util::exception_text(std::current_exception()))));
      }
    };
    media.unwritten.reset();
    asio::post(runtime::global().blocking_executor(), std::move(write));
  }
  auto placing = runtime::run_blocking(std::move(place_job));
  Result<destination::PlacedFile, std::string> placed = co_await std::move(placing);
  std::optional<Result<ThumbFile, IoError>> thumb_written;
  if (thumb_writing) thumb_written = co_await thumb_writing->receive();
  if (!placed) co_return ImportEvent::failed(shown, placed.error());
  if (ctx.at_stage) ctx.at_stage("placed");
  const fs::path placed_at = ctx.root / placed->stored_path;
  // g++ 12 loses track of coroutine temporaries in conditional expressions and
  // lambda coroutines: plain statements only below.
  auto undo_now = [&] {
    destination::undo_placement(item.placement, ctx.root, *placed);
    forget_placement();
    return 0;
  };

  if (video) {
    media = co_await video_stage(p, placed_at, imported_at, ctx);
    if (item.after_pool_work) item.after_pool_work();
  }
  if (thumb_writing) {
    if (!thumb_written) thumb_written.emplace(fail(IoError::with_text(std::errc::io_error, "the write was dropped")));
    if (!*thumb_written) {
      auto undoing = runtime::run_blocking(undo_now);
      co_await std::move(undoing);
      co_return ImportEvent::failed(shown, "thumb write failed: " + thumb_written->error().display());
    }
    media.thumbs.push_back(std::move(**thumb_written));
  }

  store::NewAsset asset;
  asset.id = id;
  asset.kind = video ? "video" : "photo";
  asset.stored_path = placed->stored_path;
  asset.hash = p.hash;
  asset.filename = file_name_of(placed->stored_path);
  asset.imported_at = imported_at;
  asset.orientation = exif.orientation;
  asset.mime_type = media_mime(p.kind, p.head, item.source);
  asset.size_bytes = p.size;
  asset.latitude = exif.latitude;
  asset.longitude = exif.longitude;
  asset.thumbs = std::move(media.thumbs);
  asset.placed = !std::holds_alternative<destination::InPlace>(item.placement);
  asset.placement_record = placement;

  media_types::ImportMetadata meta;
  meta.is_video = video;
  meta.file_name = asset.filename;
  meta.mime_type = asset.mime_type;
  meta.measured = media.measured;
  meta.duration_ms = media.duration_ms;
  meta.exif = exif;
  auto insert_job = [&] {
    const auto classified = classify(p, placed_at, meta);
    asset.width = classified.width;
    asset.height = classified.height;
    if (classified.duration_ms && *classified.duration_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      asset.duration_ms = static_cast<std::int64_t>(*classified.duration_ms);
    asset.media_types = classified.labels;
    asset.file_mtime_ms = file_mtime_ms(placed_at);
    // The placed file, as every other device finds it.
    asset.capture_time = exif_captured ? exif_captured
                                       : folder_dates::capture_without_exif(
                                             folder_dates::of_file_path(placed->stored_path), asset.file_mtime_ms);
    asset.exif = std::move(exif);
    auto outcome = store::insert_asset(*pool, ctx, asset);
    // The row's transaction dropped the record.
    if (outcome && !std::holds_alternative<store::AlreadyPresent>(*outcome)) placement.reset();
    return outcome;
  };
  auto inserting = runtime::run_blocking(std::move(insert_job));
  Result<store::InsertOutcome, LibraryError> inserted = co_await std::move(inserting);

  if (!inserted) {
    auto undoing = runtime::run_blocking(undo_now);
    co_await std::move(undoing);
    co_return fail(std::move(inserted).error());
  }
  if (std::holds_alternative<store::AlreadyPresent>(*inserted)) {
    const store::AlreadyPresent present = std::get<store::AlreadyPresent>(*inserted);
    // The folder watch may have indexed the placed file itself meanwhile: that
    // asset's file is the one placed here, which must stay.
    if (present.existing_path != placed->stored_path) {
      auto undoing = runtime::run_blocking(undo_now);
      co_await std::move(undoing);
    }
    co_return ImportEvent::skipped(shown, present.existing_id);
  }
  std::string asset_id = id.to_string();
  if (const auto* took = std::get_if<store::TookOver>(&*inserted)) asset_id = took->id;
  if (ctx.at_stage) ctx.at_stage("cataloged");
  std::string warning;
  if (placed->source_kept) {
    warning = "the source cannot be removed, so both are kept: " + *placed->source_kept;
    log::warn(kTarget, "[import] " + shown + ": " + warning);
  }
  co_return ImportEvent::imported(std::move(asset_id), shown, asset.kind, std::move(warning));
}

}  // namespace vornelic::import::pipeline
