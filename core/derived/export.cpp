#include "core/derived/export.h"

#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/derived/artifact_rows.h"
#include "core/derived/faces_generation.h"
#include "core/derived/ingest.h"
#include "core/derived/local_rows.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/observability/log.h"
#include "core/oplog/journal.h"
#include "core/oplog/reader.h"
#include "core/util/confined.h"

namespace vornelic::derived::exports {

namespace {

using library::LibraryError;

constexpr std::string_view kTarget = "vornelic_core::derived::export";

// A batch is read and encoded whole before its first file is written, its
// folders are flushed once at its end, and its derived_exports rows commit
// together: 1024 keeps that memory (a few MB) and that transaction small while
// sparing a folder flush per file and a commit per asset.
constexpr std::int64_t kBatch = 1024;

// A row of the batch or per-asset query; an id that is no UUID is a row fault.
Result<ExportRow, LibraryError> row_of(const library::db::Statement& st) {
  const std::string text = st.column_text(0);
  auto id = Uuid::parse(text);
  if (!id) return fail(rows::row_fault(uuid_fault(text)));
  ExportRow row;
  row.id = *id;
  const auto blob = st.column_blob_view(1);
  std::memcpy(row.hash.bytes.data(), blob.data(), row.hash.bytes.size());  // the queries ask for 32 bytes
  row.outcome = outcome_of_status(st.column_text(2));
  return row;
}

void warn_skipped(const Uuid& id, const LibraryError& error) {
  log::warn(kTarget, "derived: an asset's rows cannot be put on the share, skipped",
            {{"asset", id.to_string()}, {"error", error.display()}});
}

bool shard_refused(const IoError& e) {
  return e.code == std::errc::not_a_directory || e.code == std::errc::too_many_symbolic_link_levels ||
         e.code == std::errc::permission_denied;
}

struct Encoded {
  const ExportRow* row = nullptr;
  std::string bytes;
};

// The share's file for the hash is there: it wins. Its rows replace the local
// ones (unless the bytes are this device's own), or, when it cannot be read or
// decoded, the local rows stay and the asset is recorded as matching.
enum class Found { adopted, kept, vanished };

Result<Found, LibraryError> adopt(ExportRun& run, const ExportRow& row, const std::string& own) {
  library::Library& library = run.library;
  auto bytes = read_artifact(run.folder, row.hash);
  if (!bytes && bytes.error().is_not_found()) return Found::vanished;
  // The file system failing to answer ends the run; a file that is no regular
  // file, too large or a link is this entry's fault and stays where it is.
  if (!bytes && !util::refused_entry(bytes.error()))
    return fail(LibraryError::io(artifact_path(run.folder, row.hash), std::move(bytes).error()));
  std::optional<DerivedArtifact> theirs;
  bool usable = bytes.has_value();
  if (!bytes) {
    log::warn(kTarget, "derived: an artifact on the share is unreadable, rows left alone",
              {{"path", artifact_path(run.folder, row.hash).string()}, {"error", bytes.error().display()}});
  } else if (*bytes != own) {
    auto decoded = DerivedArtifact::decode(run.kind, *bytes);
    if (decoded) {
      theirs = std::move(*decoded);
    } else {
      usable = false;
      log::warn(kTarget, "derived: an artifact on the share cannot be read", {{"error", decoded.error().display()}});
    }
  }
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  if (theirs) {
    VORNELIC_TRY_VOID(rows::clear_kind_rows(*conn, run.kind, row.id));
    VORNELIC_TRY_VOID(rows::apply_artifact_rows(*conn, row.id, *theirs, rows::stamp_ms(*library.clock)));
  }
  VORNELIC_TRY_VOID(ingest::record_ingest(*conn, run.kind, row.hash));
  VORNELIC_TRY_VOID(tx.commit());
  // Faces that were not here until now may be what ops from other devices
  // (a person chosen for one of them) waited for.
  if (theirs && run.kind == DerivedKind::faces) VORNELIC_TRY(oplog::reader::apply_waiting_ops(library));
  return usable ? Found::adopted : Found::kept;
}

}  // namespace

ArtifactOutcome outcome_of_status(std::string_view status) {
  if (status == "processing_failed") return ArtifactOutcome::processing_failed;
  if (status == "decode_failed") return ArtifactOutcome::decode_failed;
  return ArtifactOutcome::done;
}

ExportRun::ExportRun(library::Library& library, DerivedKind kind)
    : library(library), kind(kind), folder(artifact_dir(library, kind)) {}

Result<void, LibraryError> ExportRun::record_written() {
  if (unrecorded.empty()) return {};
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  for (const auto& hash : unrecorded) VORNELIC_TRY_VOID(ingest::record_ingest(*conn, kind, hash));
  VORNELIC_TRY_VOID(tx.commit());
  unrecorded.clear();
  return {};
}

namespace {

// The batch's artifacts, read in one read transaction; no connection is held
// while the share is written. Touches nothing of the run but what it reads
// (the rows it cannot carry are counted in `skipped`), so that it may run
// while the batch before is published.
Result<void, LibraryError> read_batch(const ExportRun& run, std::span<const ExportRow> rows,
                                      std::vector<Encoded>& encoded, std::uint64_t& skipped) {
  encoded.reserve(rows.size());
  auto conn = VORNELIC_TRY(run.library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::deferred(*conn));
  for (const ExportRow& row : rows) {
    auto artifact = rows::read_local_artifact(*conn, run.kind, row.id, row.outcome);
    if (!artifact) {
      if (!rows::is_row_fault(artifact.error())) return fail(std::move(artifact).error());
      warn_skipped(row.id, artifact.error());
      ++skipped;
      continue;
    }
    encoded.push_back(Encoded{&row, artifact->encode()});
  }
  return {};
}

Result<void, LibraryError> publish_batch(ExportRun& run, const std::vector<Encoded>& encoded) {
  // The batch's files are published side by side: each waits for its bytes to
  // reach the disk (or the network share) before its rename, and those waits
  // overlap; each shard folder is flushed once for the batch.
  std::vector<ArtifactBytes> files;
  std::vector<std::size_t> file_of;
  for (std::size_t i = 0; i < encoded.size(); ++i)
    if (!run.refused_shards[encoded[i].row->hash.bytes[0]]) {
      file_of.push_back(i);
      files.push_back({encoded[i].row->hash, encoded[i].bytes});
    }
  auto written_batch = write_artifacts(run.folder, files);
  std::vector<std::optional<Result<WriteOutcome, IoError>>> first(encoded.size());
  for (std::size_t k = 0; k < file_of.size(); ++k) first[file_of[k]] = std::move(written_batch[k]);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const Encoded& e = encoded[i];
    bool& shard_refused_before = run.refused_shards[e.row->hash.bytes[0]];
    // A file that vanishes between the write's check and the read is written
    // again, once; a second vanishing leaves the asset for the next run.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (shard_refused_before) {
        ++run.counts.skipped;
        break;
      }
      auto written = attempt == 0 && first[i] ? std::move(*first[i]) : write_artifact(run.folder, e.row->hash, e.bytes);
      if (!written && shard_refused(written.error())) {
        // Something that is no folder, or not ours to write, stands at the
        // shard's name: the assets of that shard wait (one warning per run),
        // the others go on.
        warn_skipped(e.row->id, LibraryError::io(run.folder.path(), written.error()));
        shard_refused_before = true;
        ++run.counts.skipped;
        break;
      }
      if (!written) return fail(LibraryError::io(run.folder.path(), std::move(written).error()));
      if (*written == WriteOutcome::written) {
        run.unrecorded.push_back(e.row->hash);
        ++run.counts.written;
        break;
      }
      const Found found = VORNELIC_TRY(adopt(run, *e.row, e.bytes));
      if (found == Found::adopted) ++run.counts.adopted;
      if (found == Found::kept) ++run.counts.kept;
      if (found != Found::vanished) break;
    }
  }
  return {};
}

// The next batch's rows (none: the run is through), the rows that cannot be
// carried counted in the argument.
using NextBatch = std::function<Result<std::optional<std::vector<ExportRow>>, LibraryError>(std::uint64_t& skipped)>;

// Each batch is read here while the one before it is published and recorded
// on a thread of its own: the reading of one overlaps the other's writes and
// flushes. Every batch is still read whole before its first file is written,
// and batches are published and recorded one after another, in order. The run
// is touched only by the publishing thread until it has finished.
Result<void, LibraryError> export_batches(ExportRun& run, const NextBatch& next) {
  struct Batch {
    std::vector<ExportRow> rows;
    std::vector<Encoded> encoded;
  };
  std::unique_ptr<Batch> flying;
  std::future<Result<void, LibraryError>> published;
  std::uint64_t skipped = 0;  // counted here, added to the run between publications
  const auto landed = [&]() -> Result<void, LibraryError> {
    Result<void, LibraryError> out{};
    if (published.valid()) out = published.get();
    flying.reset();
    run.counts.skipped += std::exchange(skipped, 0);
    return out;
  };
  for (;;) {
    auto rows = next(skipped);
    if (!rows || !*rows) {
      VORNELIC_TRY_VOID(landed());
      if (!rows) return fail(std::move(rows).error());
      return {};
    }
    auto batch = std::make_unique<Batch>();
    batch->rows = std::move(**rows);
    auto read = read_batch(run, batch->rows, batch->encoded, skipped);
    VORNELIC_TRY_VOID(landed());
    if (!read) return fail(std::move(read).error());
    flying = std::move(batch);
    auto publish = [&run, &encoded = flying->encoded]() -> Result<void, LibraryError> {
      VORNELIC_TRY_VOID(publish_batch(run, encoded));
      return run.record_written();
    };
    try {
      published = std::async(std::launch::async, publish);
    } catch (const std::system_error&) {
      VORNELIC_TRY_VOID(publish());  // no thread to be had: this batch in turn
    }
  }
}

}  // namespace

Result<void, LibraryError> export_rows(ExportRun& run, std::span<const ExportRow> rows) {
  std::vector<Encoded> encoded;
  std::uint64_t skipped = 0;
  auto read = read_batch(run, rows, encoded, skipped);
  run.counts.skipped += skipped;
  VORNELIC_TRY_VOID(read);
  return publish_batch(run, encoded);
}

Result<void, LibraryError> record_export(library::Library& library, DerivedKind kind, std::uint64_t count) {
  if (count == 0) return {};
  auto conn = VORNELIC_TRY(library.pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  const oplog::StampContext ctx{*library.clock, library.op_device};
  VORNELIC_TRY_VOID(oplog::journal::record_op(*conn, ctx, oplog::EntityKey::derived(kind),
                                              oplog::OpValue::artifacts_written(count)));
  VORNELIC_TRY_VOID(tx.commit());
  return {};
}

namespace {

// Records what the run wrote before it ends, even when it ends with an error,
// then journals the op of a run that got to its end.
Result<ExportCounts, LibraryError> finish(ExportRun& run, Result<void, LibraryError> outcome) {
  auto recorded = run.record_written();
  if (!outcome) return fail(std::move(outcome).error());
  VORNELIC_TRY_VOID(recorded);
  VORNELIC_TRY_VOID(record_export(run.library, run.kind, run.counts.written));
  return run.counts;
}

}  // namespace

Result<ExportCounts, LibraryError> export_pending(library::Library& library, DerivedKind kind) {
  // A new faces generation drops the old faces and their export records, and
  // moves the folder, before anything is selected.
  if (kind == DerivedKind::faces) VORNELIC_TRY(generation::sync_faces_generation(library));
  ExportRun run(library, kind);
  const std::string column(status_column(kind));
  // In asset-id order from the last id of the batch before: an asset the run
  // passed over (its rows could not be carried) is not selected again. (Ids are
  // random, so a batch's files spread over the shard folders instead of
  // queueing on one folder's lock as neighbouring hashes would.)
  const std::string sql = "SELECT a.id, a.original_hash, a." + column + " FROM assets a\n" +
                          "          WHERE a." + column + " <> 'pending'\n" +
                          "            AND length(a.original_hash) = 32\n" +
                          "            AND a.id > ?3\n" +
                          "            AND NOT EXISTS (SELECT 1 FROM derived_exports e\n" +
                          "                             WHERE e.kind = ?1 AND e.asset_hash = a.original_hash)\n" +
                          "          ORDER BY a.id\n" +
                          "          LIMIT ?2";
  std::string after;  // below every id
  const auto next = [&](std::uint64_t& skipped) -> Result<std::optional<std::vector<ExportRow>>, LibraryError> {
    std::vector<ExportRow> batch;
    std::size_t seen = 0;
    auto conn = VORNELIC_TRY(library.pool->acquire());
    auto st = VORNELIC_TRY(conn->prepare(sql));
    st.bind(1, std::string(as_str(kind))).bind(2, kBatch).bind(3, after);
    while (VORNELIC_TRY(st.step())) {
      ++seen;
      after = st.column_text(0);
      auto row = row_of(st);
      if (!row) {
        log::warn(kTarget, "derived: an asset's rows cannot be put on the share, skipped",
                  {{"error", row.error().display()}});
        ++skipped;
        continue;
      }
      batch.push_back(*row);
    }
    if (seen == 0) return std::nullopt;
    return batch;
  };
  return finish(run, export_batches(run, next));
}

Result<ExportCounts, LibraryError> export_assets(library::Library& library, DerivedKind kind,
                                                 std::span<const Uuid> ids) {
  ExportRun run(library, kind);
  const std::string column(status_column(kind));
  const std::string sql = "SELECT id, original_hash, " + column + " FROM assets\n" + "          WHERE id = ?1 AND " +
                          column + " <> 'pending' AND length(original_hash) = 32";
  std::size_t at = 0;
  const auto next = [&](std::uint64_t&) -> Result<std::optional<std::vector<ExportRow>>, LibraryError> {
    if (at >= ids.size()) return std::nullopt;
    std::vector<ExportRow> batch;
    auto conn = VORNELIC_TRY(library.pool->acquire());
    auto st = VORNELIC_TRY(conn->prepare(sql));
    for (const std::size_t end = std::min(ids.size(), at + kBatch); at < end; ++at) {
      st.reset();
      st.bind(1, ids[at].to_string());
      if (!VORNELIC_TRY(st.step())) continue;
      auto row = row_of(st);
      if (!row) return fail(std::move(row).error());  // the id was bound as a UUID: cannot happen
      batch.push_back(*row);
    }
    return batch;
  };
  return finish(run, export_batches(run, next));
}

}  // namespace vornelic::derived::exports
