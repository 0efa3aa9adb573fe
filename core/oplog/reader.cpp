#include "core/oplog/reader.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/oplog/apply.h"
#include "core/oplog/bootstrap.h"
#include "core/oplog/hlc.h"
#include "core/oplog/segments.h"
#include "core/oplog/store.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::oplog::reader {

namespace {

using library::LibraryError;

constexpr std::string_view kTarget = "vornelic_core::oplog::reader";

// A segment that is there but can never be read as one (util::refused_entry:
// a FIFO, a device, a link, a folder, a file too large or without read
// permission) is refused and logged; the pull goes on with the other folders.
// Anything else means the share itself stopped answering.
//
// Of those, the ones a segment never recovers from: a device writes a segment
// once under its final name, so a file too large or of another kind there stays
// so. A missing permission can be granted, and its device waits for it.
bool never_readable(const IoError& e) {
  return e.code != std::errc::permission_denied && e.code != std::errc::operation_not_permitted;
}

}  // namespace

void SegmentDecoder::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!long_) {
      if (piece.size() > writer::kOpLineMaxBytes - line_.size()) {
        long_ = true;
        std::string().swap(line_);
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(nl + 1);
  }
}

void SegmentDecoder::end_line() {
  if (long_) {
    ++out_.long_lines;
    ++out_.undecodable_lines;
  } else if (!line_.empty()) {
    auto op = UncheckedOp::from_json(line_);
    if (!op) {
      ++out_.undecodable_lines;
    } else if (auto bounded = apply::check_setting_op(op->entity, op->value); !bounded) {
      ++out_.refused_settings;
    } else {
      out_.ops.push_back(std::move(*op));
    }
  }
  long_ = false;
  line_.clear();
}

DecodedSegment SegmentDecoder::finish() && {
  end_line();
  return std::move(out_);
}

DecodedSegment decode_segment(std::string_view bytes) {
  SegmentDecoder decoder;
  decoder.feed(bytes);
  return std::move(decoder).finish();
}

Result<DecodedSegment, IoError> read_segment(const std::filesystem::path& root, std::string_view relative) {
  SegmentDecoder decoder;
  VORNELIC_TRY_VOID(util::read_beneath_in_pieces(root, relative, writer::kSegmentMaxBytes,
                                                 [&](std::string_view bytes) { decoder.feed(bytes); }));
  return std::move(decoder).finish();
}

Result<std::vector<ShareDevice>, IoError> list_share_devices(const std::filesystem::path& root) {
  auto opened = util::open_beneath(root, kSyncRelative, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error().is_not_found()) return std::vector<ShareDevice>{};
    return fail(opened.error());
  }
  DIR* d = ::fdopendir(opened->get());
  if (!d) return fail(IoError::last());
  (void)opened->release();  // closedir closes it
  std::vector<std::pair<std::string, Uuid>> folders;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(IoError::from_errno(err));
      break;
    }
    std::string name = util::lossy_utf8(e->d_name);
    auto device = Uuid::parse(name);
    if (!device) continue;
    // The folder itself, never through a link: a link could lead anywhere.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    folders.emplace_back(std::move(name), *device);
  }
  std::vector<ShareDevice> devices;
  for (auto& [name, device] : folders) {
    std::string rel = std::string(kSyncRelative) + "/" + name;
    ShareDevice share{rel, {}, device, {}};
    std::map<std::uint64_t, std::string> causes;
    std::vector<std::uint64_t> readable;
    for (const auto& e : VORNELIC_TRY(writer::list_segment_entries(root, rel))) {
      if (share.seqs.empty() || share.seqs.back() != e.seq) share.seqs.push_back(e.seq);
      if (e.regular && e.canonical()) readable.push_back(e.seq);
      else causes.try_emplace(e.seq, e.regular ? "not under its own name (" + e.name + ")" : "not a regular file");
    }
    for (auto& [seq, cause] : causes)
      if (!std::binary_search(readable.begin(), readable.end(), seq)) share.unreadable.emplace(seq, std::move(cause));
    devices.push_back(std::move(share));
  }
  return devices;
}

SegmentRun next_segment_run(const std::vector<std::uint64_t>& seqs, std::uint64_t cursor) {
  SegmentRun run;
  std::size_t later = 0;
  std::uint64_t expect = cursor;
  bool stopped = false;
  for (std::uint64_t s : seqs) {
    if (s <= cursor) continue;
    ++later;
    if (stopped) continue;
    if (expect != UINT64_MAX && s == expect + 1) {
      run.seqs.push_back(s);
      expect = s;
    } else {
      stopped = true;
    }
  }
  run.gap = run.seqs.size() < later;
  return run;
}

Result<std::uint64_t, LibraryError> age_waiting_face_ops(library::Library& library) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  const std::uint64_t aged = VORNELIC_TRY(store::age_pending_faces(*conn, library.clock->now_ms()));
  if (aged != 0)
    log::warn(kTarget, "op log: people edits naming faces that did not arrive are no longer kept waiting",
              {{"count", std::to_string(aged)}});
  return aged;
}

Result<std::uint64_t, LibraryError> apply_waiting_ops(library::Library& library) {
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  const std::uint64_t n = VORNELIC_TRY(store::drain_pending(*conn));
  const std::uint64_t bounded = VORNELIC_TRY(store::bound_pending_faces(*conn));
  VORNELIC_TRY_VOID(tx.commit());
  if (bounded != 0)
    log::warn(kTarget, "op log: a device named more faces that are not here than are kept waiting; its oldest people "
                       "edits were dropped", {{"count", std::to_string(bounded)}});
  return n;
}

namespace {

std::atomic<ArtifactIngest> artifact_ingest{nullptr};

// Receives, applies and moves the cursor in one transaction.
Result<ApplyStats, LibraryError> apply_segment(library::Library& library, library::db::Connection& conn,
                                               const Uuid& device, std::uint64_t seq, DecodedSegment& decoded,
                                               std::uint64_t& ahead_of_clock) {
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(conn));
  const std::uint64_t now = library.clock->now_ms();
  // An op stamped far ahead of this clock is refused before the clock sees it:
  // taken in, it would pin every later local reading near its stamp.
  const auto ahead = std::erase_if(decoded.ops, [&](const UncheckedOp& op) { return !within_lead(op.hlc, now); });
  if (ahead != 0) {
    ahead_of_clock += ahead;
    log::warn(kTarget, "op log: refused ops stamped too far ahead of this device's clock",
              {{"device", device.to_string()}, {"sequence", std::to_string(seq)}, {"ops", std::to_string(ahead)}});
    library.sync.health.lock()->ahead_of_clock[{device, seq}] = ahead;
  }
  Hlc clock = VORNELIC_TRY(store::load_clock(conn, library.op_device));
  for (const auto& op : decoded.ops) clock = Hlc::receive(clock, op.hlc, now);
  VORNELIC_TRY_VOID(store::save_clock(conn, clock));
  ApplyStats stats;
  for (auto& unchecked : decoded.ops) {
    Op op{unchecked.hlc, std::move(unchecked.entity), std::move(unchecked.value)};
    if (entity_kind_of(op.value.field()) != op.entity.kind) {
      apply::warn_other_entity(op);
      continue;
    }
    VORNELIC_TRY_VOID(apply::apply_op(conn, op, stats));
  }
  VORNELIC_TRY_VOID(store::advance_cursor(conn, device, seq));
  VORNELIC_TRY_VOID(tx.commit());
  return stats;
}

}  // namespace

Result<PullStats, LibraryError> pull(library::Library& library) {
  PullStats total;
  // A rescan on another device starts a faces generation; the ingest is what
  // brings this catalog in line with it, so a pull that brings one ingests.
  const auto faces_generation = library.settings.get("faces_generation");
  {
    std::lock_guard pulling(library.sync.pull_lock);
    const auto sync_dir = library.root / kSyncRelative;
    auto devices = list_share_devices(library.root);
    if (!devices) return fail(LibraryError::io(sync_dir, devices.error()));
    // A catalog that never read the share, or whose next needed segments were
    // pruned, starts from a snapshot first; a failed start is tried again at the
    // next pull, and the folders wait at their gaps meanwhile.
    FirstSegments first;
    for (const auto& share : *devices)
      if (!share.seqs.empty()) first[share.device] = share.seqs.front();
    if (auto started = bootstrap::start_from_snapshot(library, first); !started)
      log::warn(kTarget, "op log: starting from a snapshot failed", {{"error", started.error().display()}});
    else
      total.started_from_snapshot = *started;

    auto conn = VORNELIC_TRY(library.pool->acquire());
    for (const auto& share : *devices) {
      const std::uint64_t cursor = VORNELIC_TRY(store::cursor_of(*conn, share.device));
      const SegmentRun run = next_segment_run(share.seqs, cursor);
      const std::string device_text = share.device.to_string();
      if (run.gap) {
        log::warn(kTarget, "op log: waiting for a segment that is not visible yet",
                  {{"device", device_text}, {"cursor", std::to_string(cursor)}});
        ++total.gaps;
      }
      for (std::uint64_t seq : run.seqs) {
        const std::string rel = share.relative_dir + "/" + writer::segment_name(seq);
        // An entry that can never be read as this segment is recorded and
        // stepped over; one that may still become readable keeps its device
        // waiting there. Either way the others go on.
        auto refuse = [&](const std::string& cause, bool step_past) -> Result<bool, LibraryError> {
          log::warn(kTarget, "op log: a segment was refused",
                    {{"device", device_text}, {"sequence", std::to_string(seq)}, {"error", cause}});
          ++total.refused_segments;
          library.sync.health.lock()->unreadable_segments[{share.device, seq}] = cause;
          if (!step_past) return false;
          auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
          VORNELIC_TRY_VOID(store::advance_cursor(*conn, share.device, seq));
          VORNELIC_TRY_VOID(tx.commit());
          return true;
        };
        if (auto odd = share.unreadable.find(seq); odd != share.unreadable.end()) {
          if (!VORNELIC_TRY(refuse(odd->second, true))) break;
          continue;
        }
        auto read = read_segment(library.root, rel);
        if (!read) {
          if (!util::refused_entry(read.error())) return fail(LibraryError::io(library.root / rel, read.error()));
          if (!VORNELIC_TRY(refuse(read.error().display(), never_readable(read.error())))) break;
          continue;
        }
        library.sync.health.lock()->unreadable_segments.erase({share.device, seq});
        DecodedSegment decoded = std::move(*read);
        if (decoded.long_lines != 0)
          log::warn(kTarget, "op log: skipped lines longer than any op",
                    {{"path", (library.root / rel).string()},
                     {"lines", std::to_string(decoded.long_lines)},
                     {"max_bytes", std::to_string(writer::kOpLineMaxBytes)}});
        if (decoded.undecodable_lines != 0) {
          log::warn(kTarget, "op log: skipped lines this version cannot read",
                    {{"device", device_text},
                     {"sequence", std::to_string(seq)},
                     {"undecodable_lines", std::to_string(decoded.undecodable_lines)}});
          library.sync.health.lock()->undecodable_lines[{share.device, seq}] = decoded.undecodable_lines;
        }
        const ApplyStats stats = VORNELIC_TRY(apply_segment(library, *conn, share.device, seq, decoded, total.ahead_of_clock));
        if (stats.settings_changed) VORNELIC_TRY_VOID(library.settings.reload(*library.pool));
        ++total.segments;
        total.applied += stats.applied;
        total.waiting += stats.waiting;
        total.superseded += stats.stale;
        total.artifact_ops += stats.artifacts;
        total.refused_settings += stats.refused + decoded.refused_settings;
        total.undecodable_lines += decoded.undecodable_lines;
      }
    }
    total.applied += VORNELIC_TRY(apply_waiting_ops(library));
  }
  library.sync.remote_changes.fetch_add(total.applied + (total.started_from_snapshot ? 1 : 0));
  // Announced analysis results come in after the pull lock is released. A start
  // from a snapshot counts as announcing: the segments it stands in for carried
  // announcements this catalog never reads. So does a new faces generation.
  if (total.artifact_ops != 0 || total.started_from_snapshot || library.settings.get("faces_generation") != faces_generation)
    if (const ArtifactIngest ingest = artifact_ingest.load(); ingest)
      if (auto r = ingest(library); !r)
        log::warn(kTarget, "op log: ingesting artifacts failed", {{"error", r.error().display()}});
  return total;
}

void set_artifact_ingest(ArtifactIngest ingest) { artifact_ingest.store(ingest); }

}  // namespace vornelic::oplog::reader
