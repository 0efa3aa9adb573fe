#include "core/oplog/writer.h"

#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/observability/log.h"
#include "core/oplog/store.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::oplog::writer {

namespace {

using library::LibraryError;
using library::db::Connection;

constexpr std::string_view kLogTarget = "vornelic_core::oplog::writer";

std::string_view last_line(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  auto nl = content.rfind('\n');
  return nl == std::string_view::npos ? content : content.substr(nl + 1);
}

// A process killed between writing a segment and deleting its rows leaves ops
// that are on the share and still queued; flushing them again would send every
// one of them twice. Each op's text is unique (its clock names this device), so
// when the newest segment ends with a queued op, that op and every older queued
// one were written: drop them from the outbox.
//
// The newest segment is read beneath the root like any file another computer
// could have replaced. An entry there that is no readable segment of ours (a
// FIFO, a folder, a link, a file past the size bound) was planted: it is passed
// over for the newest one that reads, instead of failing every flush for good.
Result<void, LibraryError> reconcile_with_share(Connection& conn, const std::filesystem::path& root,
                                                const std::string& dir, std::uint64_t written_mark) {
  auto entries = list_segment_entries(root, dir);
  if (!entries) return fail(LibraryError::io(root / dir, entries.error()));
  std::string content;
  std::filesystem::path path;
  for (auto e = entries->rbegin(); e != entries->rend(); ++e) {
    // A number far above ours is not ours and cannot hold our ops.
    if (!own_seq(e->seq, written_mark)) continue;
    const std::string relative = dir + "/" + e->name;
    path = root / relative;
    if (!e->regular || !e->canonical()) {
      log::warn(kLogTarget, "op log: an entry in this device's folder is not one of its segments", {{"name", e->name}});
      continue;
    }
    auto read = util::read_beneath(root, relative, kSegmentMaxBytes);
    if (read) {
      content = std::move(*read);
      break;
    }
    if (read.error().code != std::errc::file_too_large) return fail(LibraryError::io(path, read.error()));
    log::warn(kLogTarget, "op log: an entry in this device's folder is not one of its segments",
              {{"name", e->name}, {"error", read.error().display()}});
  }
  if (content.empty()) return {};
  std::string_view line = last_line(content);
  if (line.empty()) return {};
  auto find = conn.prepare("SELECT id FROM sync_outbox WHERE op_json = ?1");
  if (!find) return fail(find.error());
  find->bind(1, line);
  auto row = find->step();
  if (!row) return fail(row.error());
  if (!*row) return {};
  std::int64_t last_id = find->column_int64(0);
  find->reset();
  auto del = conn.prepare("DELETE FROM sync_outbox WHERE id <= ?1");
  if (!del) return fail(del.error());
  VORNELIC_TRY_VOID(del->bind(1, last_id).run());
  log::info(kLogTarget, "op log: ops already written to the share left the outbox",
            {{"segment", path.filename().string()}, {"ops", std::to_string(conn.changes())}});
  return {};
}

}  // namespace

Result<FlushStats, LibraryError> flush_outbox(const FlushTarget& target, const FlushOptions& options) {
  std::lock_guard guard(target.lock);
  bool reconciled = false;
  FlushStats stats;
  const std::string dir = library::device_sync_relative(target.device);
  auto pooled = target.pool.acquire();
  if (!pooled) return fail(pooled.error());
  Connection& conn = **pooled;

  for (;;) {
    std::vector<std::pair<std::int64_t, std::string>> batch;
    {
      auto st = conn.prepare("SELECT id, op_json FROM sync_outbox ORDER BY id LIMIT ?1");
      if (!st) return fail(st.error());
      st->bind(1, kOpsPerSegment);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        batch.emplace_back(st->column_int64(0), st->column_text(1));
      }
    }
    if (batch.empty()) return stats;
    if (!reconciled) {
      VORNELIC_TRY_VOID(reconcile_with_share(conn, target.root, dir, VORNELIC_TRY(store::written_mark(conn, target.device))));
      reconciled = true;
      continue;  // read the batch again: some rows may be gone
    }

    std::string content;
    std::size_t bytes = 0;
    for (const auto& [id, text] : batch) bytes += text.size() + 1;
    content.reserve(bytes);
    for (const auto& [id, text] : batch) {
      content += text;
      content += '\n';
    }
    const std::uint64_t mark = VORNELIC_TRY(store::written_mark(conn, target.device));
    auto written = write_next_segment(target.root, dir, content, mark);
    if (!written) return fail(LibraryError::io(target.root / dir, written.error()));
    if (options.after_segment_written) options.after_segment_written();

    // Should this fail, the next flush finds the segment and drops these rows;
    // the number stays taken through the listing until then.
    auto tx = library::db::Transaction::immediate(conn);
    if (!tx) return fail(tx.error());
    auto del = conn.prepare("DELETE FROM sync_outbox WHERE id <= ?1");
    if (!del) return fail(del.error());
    VORNELIC_TRY_VOID(del->bind(1, batch.back().first).run());
    VORNELIC_TRY_VOID(store::raise_written_mark(conn, target.device, *written));
    VORNELIC_TRY_VOID(tx->commit());
    stats.segments += 1;
    stats.ops += batch.size();
  }
}

Result<FlushStats, LibraryError> flush_outbox(library::Library& library) {
  auto flushed = flush_outbox(FlushTarget{*library.pool, library.root, library.op_device, library.sync.flush_lock});
  // A flush that keeps failing leaves the user's changes on this computer only:
  // the sync status says so until one succeeds.
  const std::uint64_t now = library.clock->now_ms();
  auto health = library.sync.health.lock();
  auto& failure = health->flush_failure;
  if (flushed) failure.reset();
  else if (failure) {
    failure->error = flushed.error().display();
    failure->last_ms = now;
  } else {
    failure = library::FlushFailure{flushed.error().display(), now, now};
  }
  return flushed;
}

}  // namespace vornelic::oplog::writer
