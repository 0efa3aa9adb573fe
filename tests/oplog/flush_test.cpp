/*
 * Runs the outbox flush against real catalogs and folders, from journalled setting ops to the
 * numbered segment files they end up in. Each test queues ops in the database, flushes them, then
 * compares the segment lines with the outbox text and checks what is still queued. Rows may leave
 * the outbox only once their segment is on the share, so the failure, thread and crash cases all
 * look for lost or repeated ops. The last tests put foreign entries in the device's folder and
 * check which numbers the flush picks.
 */
#include "core/oplog/writer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/oplog/journal.h"
#include "core/oplog/op.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::oplog {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::TestCatalog;

// Commits all n ops in one transaction. Callers pass a start past their earlier keys, so each op
// has its own key and a repeated line can only mean an op was written twice.
void journal_settings(TestCatalog& cat, int n, int start = 0) {
  auto conn = *cat.pool->acquire();
  auto tx = *library::db::Transaction::immediate(*conn);
  for (int i = start; i < start + n; ++i)
    ASSERT_TRUE(journal::record_op(*conn, cat.ctx(), EntityKey::setting("k" + std::to_string(i)),
                                   OpValue::setting(json::Value(i))));
  ASSERT_TRUE(tx.commit());
}

fs::path device_dir(const TestCatalog& cat) { return library::device_sync_dir(cat.root(), cat.device); }

// Every line of every segment, in file order; checks the file form on the way.
std::vector<std::string> share_lines(const TestCatalog& cat, std::vector<std::size_t>* per_file = nullptr) {
  std::vector<std::string> lines;
  auto seqs = writer::list_segment_seqs(cat.root(), library::device_sync_relative(cat.device));
  EXPECT_TRUE(seqs);
  for (auto seq : seqs.value_or(std::vector<std::uint64_t>{})) {
    std::string content = testing::read_text(device_dir(cat) / writer::segment_name(seq));
    EXPECT_EQ(content.back(), '\n');
    EXPECT_EQ(content.find("\n\n"), std::string::npos);
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < content.size();) {
      auto nl = content.find('\n', pos);
      lines.push_back(content.substr(pos, nl - pos));
      pos = nl + 1;
      ++n;
    }
    // Sizes are kept per file because the flat list of lines no longer shows where one segment
    // ends and the next begins.
    if (per_file) per_file->push_back(n);
  }
  return lines;
}

TEST(Flush, WritesBatchesOfFiveHundredInOrder) {
  TestCatalog cat;
  std::mutex lock;
  writer::FlushTarget target{*cat.pool, cat.root(), cat.device, lock};
  auto empty = writer::flush_outbox(target);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->segments, 0u);
  // A flush with nothing queued leaves no trace on the share, not even the device's folder.
  EXPECT_FALSE(fs::exists(device_dir(cat)));

  journal_settings(cat, 1);
  ASSERT_TRUE(writer::flush_outbox(target));
  auto queued = rows(*cat.pool, "SELECT op_json FROM sync_outbox ORDER BY id");
  EXPECT_TRUE(queued.empty());
  // Keys go on from k1, since k0 is already in segment 1. The 1234 ops split into 500 + 500 + 234
  // in segments 2 to 4; segment 1 keeps its single line and is not topped up.
  journal_settings(cat, 1234, 1);
  queued = rows(*cat.pool, "SELECT op_json FROM sync_outbox ORDER BY id");
  auto stats = writer::flush_outbox(target);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->segments, 3u);
  EXPECT_EQ(stats->ops, 1234u);
  std::vector<std::size_t> sizes;
  auto lines = share_lines(cat, &sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 500, 500, 234}));
  EXPECT_EQ(*writer::list_segment_seqs(cat.root(), library::device_sync_relative(cat.device)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // Skipping the k0 line, the segments must hold the queued op_json text unchanged and in id
  // order.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), queued);
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"0"});
}

TEST(Flush, AFailedWriteKeepsEveryOpQueued) {
  TestCatalog cat;
  std::mutex lock;
  writer::FlushTarget target{*cat.pool, cat.root(), cat.device, lock};
  journal_settings(cat, 3);
  // Moving the folder away makes the write fail while the database stays usable, so the outbox can
  // still be counted afterwards.
  fs::rename(cat.root() / ".vornelic", cat.root() / "away");  // the share is gone
  auto r = writer::flush_outbox(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), library::LibraryError::Kind::Io);
  EXPECT_EQ(r.error().path(), device_dir(cat));
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"3"});
  fs::rename(cat.root() / "away", cat.root() / ".vornelic");
  // The same three ops go out once the folder is back, with nothing journalled again.
  auto again = writer::flush_outbox(target);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ops, 3u);
}

TEST(Flush, ConcurrentFlushesWriteEachOpOnce) {
  TestCatalog cat;
  std::mutex lock;
  // A mutex cannot be copied, so the target refers to this one and all three threads flush under
  // the same lock.
  writer::FlushTarget target{*cat.pool, cat.root(), cat.device, lock};
  journal_settings(cat, 1100);
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> written{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      auto r = writer::flush_outbox(target);
      EXPECT_TRUE(r);
      if (r) written += r->ops;
    });
  // Ops journalled while the flushes run are written by one of them or stay queued.
  journal_settings(cat, 300, 5000);
  for (auto& t : threads) t.join();
  // Picks up ops committed after the last thread had finished reading the outbox. Without it the
  // line count would depend on timing.
  ASSERT_TRUE(writer::flush_outbox(target));
  auto lines = share_lines(cat);
  EXPECT_EQ(lines.size(), 1400u);
  // Keys 0 to 1099 and 5000 to 5299 do not overlap, so 1400 lines and 1400 distinct lines together
  // mean no op was lost and none was written twice.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 1400u);
}

// A process killed after its segment is on the share but before the outbox rows
// are deleted: the next flush neither loses nor repeats any op.
TEST(Flush, ACrashBetweenWritingAndDeletingLosesAndRepeatsNothing) {
  TestCatalog cat;
  journal_settings(cat, 700);
  auto before = rows(*cat.pool, "SELECT op_json FROM sync_outbox ORDER BY id");
  fs::path file = cat.dir / "catalog.db";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the catalog file itself because an SQLite connection must not be carried
    // across a fork.
    auto pool = testing::open_catalog_file(file);
    std::mutex lock;
    writer::FlushOptions options;
    int written = 0;
    options.after_segment_written = [&] {
      // The 700 ops make segments of 500 and 200. The kill comes after the second is written but
      // before its rows are deleted, so the parent finds 200 rows that are both on the share and
      // still queued.
      if (++written == 2) ::raise(SIGKILL);
    };
    (void)writer::flush_outbox({*pool, cat.root(), cat.device, lock}, options);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"200"});

  journal_settings(cat, 5, 700);
  // In LIKE the underscore stands for exactly one character, so this picks the new k700 to k704
  // and leaves out the 200 older rows, which are already in the expected list.
  auto after = rows(*cat.pool, "SELECT op_json FROM sync_outbox WHERE op_json LIKE '%k70_\"%' ORDER BY id");
  before.insert(before.end(), after.begin(), after.end());
  std::mutex lock;  // a fresh process's lock
  auto stats = writer::flush_outbox({*cat.pool, cat.root(), cat.device, lock});
  ASSERT_TRUE(stats) << stats.error().display();
  // Only the new ops count as written: the flush has to notice that the 200 leftover rows are
  // already in segment 2 and drop them from the queue without writing them again.
  EXPECT_EQ(stats->ops, 5u);
  EXPECT_EQ(share_lines(cat), before);
}

// Names planted far above this device's own numbers in its folder stop no flush:
// the numbering goes on from what the device wrote.
TEST(Flush, NumbersPlantedFarAboveOurOwnStopNoFlush) {
  TestCatalog cat;
  const std::string rel = library::device_sync_relative(cat.device);
  fs::create_directories(cat.root() / rel);
  for (std::uint64_t planted : {writer::kSegmentSeqMax, std::uint64_t{9'999'999'999}})
    testing::write_text(cat.root() / rel / writer::segment_name(planted), "planted\n");
  std::mutex lock;
  // The second round shows that the numbering goes on from the device's own segment 1 to 2, even
  // with the planted names in the listing.
  for (int round = 0; round < 2; ++round) {
    journal_settings(cat, 3, round * 3);
    auto stats = writer::flush_outbox({*cat.pool, cat.root(), cat.device, lock});
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->ops, 3u);
  }
  EXPECT_EQ(*writer::list_segment_seqs(cat.root(), rel),
            (std::vector<std::uint64_t>{1, 2, 9'999'999'999, writer::kSegmentSeqMax}));
  EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"0"});
}

// An entry planted at this device's next number that is no segment it can read
// (a FIFO, a folder, a link, a file past the size bound) stops no flush: the
// numbering steps over it, and the crash check reads the newest real segment.
TEST(Flush, AnUnreadableEntryAtTheNextNumberStopsNoFlush) {
  // Each entry would upset a plain read in its own way: opening a FIFO waits for a writer,
  // /dev/zero has no end, a folder is not a file, and the last one is a single byte over the
  // limit.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> planted = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"huge",
       [](const fs::path& p) {
         // The file has to exist before resize_file can grow it; growing it sets the size without
         // writing that much data.
         testing::write_text(p, "");
         fs::resize_file(p, writer::kSegmentMaxBytes + 1);
       }},
  };
  for (const auto& [kind, plant] : planted) {
    TestCatalog cat;
    const std::string rel = library::device_sync_relative(cat.device);
    std::mutex lock;
    journal_settings(cat, 2);
    ASSERT_TRUE(writer::flush_outbox({*cat.pool, cat.root(), cat.device, lock})) << kind;
    plant(cat.root() / rel / writer::segment_name(2));
    // Segment 1 is real and 2 is planted, so the rounds write 3 and 4. The second round also has
    // to find segment 3 as the newest real one with the planted entry below it.
    for (int round = 1; round < 3; ++round) {
      journal_settings(cat, 2, round * 2);
      auto stats = writer::flush_outbox({*cat.pool, cat.root(), cat.device, lock});
      ASSERT_TRUE(stats) << kind << ": " << stats.error().display();
      EXPECT_EQ(stats->ops, 2u) << kind;
    }
    EXPECT_TRUE(fs::is_regular_file(device_dir(cat) / writer::segment_name(4))) << kind;
    EXPECT_EQ(rows(*cat.pool, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"0"}) << kind;
  }
}

}  // namespace
}  // namespace vornelic::oplog
