/*
 * Builds thread pools for given core counts, memory sizes and modes, then checks them from
 * outside: names and nice values come from /proc by thread id, and jobs report which thread ran
 * them. Pools are reached through a pools_read guard and replaced by resize_pools, so the resize
 * tests follow what happens to jobs and shared pointers across a replacement. Two tests go through
 * set_performance_mode, which acts on the process-wide pools and leaves its last mode in force.
 * The parallel_for tests count visits per row and record thread ids, both for a pool and for a
 * caller-supplied submit function.
 */
#include "core/compute/pools.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/compute/parallel_for.h"
#include "core/compute/priority.h"

namespace vornelic::compute {
namespace {

constexpr std::uint64_t kGiB = 1073741824ULL;

// Gives an empty string when the file cannot be opened, for instance because the thread has ended;
// callers have to cope with that.
std::string task_file(pid_t tid, const char* name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string comm_of(pid_t tid) {
  std::string comm = task_file(tid, "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Field 19 of /proc/<pid>/task/<tid>/stat; fields are counted after the
// command name, which may itself contain spaces and parentheses.
int nice_of(pid_t tid) {
  const std::string stat = task_file(tid, "stat");
  // Skipping the parenthesis and the space after it makes field 3 the first token. The thread must
  // still exist: on an empty text npos + 2 wraps round to 1 and substr throws.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Each read overwrites field, so the seventeen reads from 3 to 19 leave the nice value in it.
  for (int i = 3; i <= 19; ++i) rest >> field;
  return std::stoi(field);
}

std::set<std::string> all_thread_names() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    names.insert(comm_of(static_cast<pid_t>(std::stoi(entry.path().filename().string()))));
  }
  return names;
}

TEST(ComputePools, ThreadNamesAndPriority) {
  auto pools = build_pools(8, 32 * kGiB, PerformanceMode::full);  // 8 foreground, 2 background
  const auto guard = pools_read(*pools);
  ASSERT_EQ(guard.foreground()->thread_count(), 8u);
  ASSERT_EQ(guard.background()->thread_count(), 2u);

  // Listed right after build_pools with no wait, so the threads must carry their names by the time
  // it returns.
  const std::set<std::string> names = all_thread_names();
  // The baseline is this thread's own nice value, not 0, because the tests may themselves have
  // been started under nice.
  const int normal_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  // At 19 a lowered thread looks the same as an untouched one, so the checks below would prove
  // nothing.
  if (normal_nice == 19) GTEST_SKIP() << "the tests already run at the lowest priority";
  for (std::size_t i = 0; i < 8; ++i) {
    const pid_t tid = guard.foreground()->thread_ids()[i];
    EXPECT_EQ(comm_of(tid), "vornelic-fg-" + std::to_string(i));
    EXPECT_EQ(nice_of(tid), normal_nice) << "foreground threads keep the normal priority";
    EXPECT_TRUE(names.contains("vornelic-fg-" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const pid_t tid = guard.background()->thread_ids()[i];
    EXPECT_EQ(comm_of(tid), "vornelic-bg-" + std::to_string(i));
    EXPECT_EQ(nice_of(tid), 19) << "background threads run at the lowest priority";
  }
  // Lowering one thread must not lower the process: this thread is unchanged.
  EXPECT_EQ(nice_of(gettid()), normal_nice);
}

TEST(ComputePools, NamesFitTheKernelLimit) {
  EXPECT_EQ(fg_thread_name(7), "vornelic-fg-7");
  EXPECT_EQ(bg_thread_name(123), "vornelic-bg-123");
  // Indexes past 999 would not fit 15 bytes: the visible name is cut, not refused.
  auto pool = ThreadPool::create(1, [](std::size_t) { return std::string("vornelic-bg-12345"); }, nullptr, "start");
  // The name has 17 characters and the kernel keeps 15, which drops the final "45". The result
  // equals the name of index 123, so cut names need not be unique.
  EXPECT_EQ(comm_of(pool->thread_ids()[0]), "vornelic-bg-123");
}

TEST(ComputePools, ResizeRebuildsOnlyChangedPools) {
  auto pools = build_pools(12, 16 * kGiB, PerformanceMode::auto_);  // full profile: 12 and 3
  // These copies keep the first pools alive. Without them a new pool could be allocated at the
  // same address and the pointer comparisons below would mislead.
  auto fg = pools_read(*pools).foreground();
  auto bg = pools_read(*pools).background();
  EXPECT_EQ(fg->thread_count(), 12u);
  EXPECT_EQ(bg->thread_count(), 3u);

  // Same counts: nothing is rebuilt, but the mode is stored.
  resize_pools(*pools, PerformanceMode::full);
  EXPECT_EQ(pools_read(*pools).foreground(), fg);
  EXPECT_EQ(pools_read(*pools).background(), bg);
  EXPECT_EQ(pools_read(*pools).mode(), PerformanceMode::full);

  // Light turns 12 and 3 threads into 10 and 2. Both counts change, so both pools must be new
  // objects.
  resize_pools(*pools, PerformanceMode::light);
  {
    const auto guard = pools_read(*pools);
    EXPECT_NE(guard.foreground(), fg);
    EXPECT_NE(guard.background(), bg);
    EXPECT_EQ(guard.foreground()->thread_count(), 10u);
    EXPECT_EQ(guard.background()->thread_count(), 2u);
    // resize_pools is given only a mode, so this also shows that the pools remember the cores and
    // memory they were built with.
    EXPECT_EQ(guard.sizes(), pool_sizes(12, 16 * kGiB, PerformanceMode::light));
  }
  // Flags and inference counts change without a rebuild.
  auto pools8 = build_pools(8, 32 * kGiB, PerformanceMode::light);  // 6 fg, 1 bg
  auto bg8 = pools_read(*pools8).background();
  resize_pools(*pools8, PerformanceMode::full);  // 8 fg, 2 bg
  EXPECT_NE(pools_read(*pools8).background(), bg8);
  // The flag is false under light and true under full, so the stored sizes must have followed the
  // mode.
  EXPECT_TRUE(pools_read(*pools8).sizes().ignore_ui_activity);
}

TEST(ComputePools, ReplacedPoolFinishesItsWork) {
  auto pools = build_pools(12, 16 * kGiB, PerformanceMode::auto_);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> old_job_done{false};
  // Weak on purpose: a shared_ptr here would itself keep the old pool alive, and the loop waiting
  // for it to expire would not end.
  std::weak_ptr<ThreadPool> old_pool = pools_read(*pools).background();
  {
    const auto guard = pools_read(*pools);
    // The job blocks until release is set, so it is certain to be unfinished when its pool is
    // replaced.
    guard.background()->submit([released, &old_job_done] {
      released.wait();
      old_job_done = true;
    });
  }
  resize_pools(*pools, PerformanceMode::light);  // 3 -> 2 background threads
  // Reaching this line shows that resize_pools does not wait for old jobs: release is set further
  // down, so such a wait would hang.
  EXPECT_FALSE(old_pool.expired()) << "the queued job keeps the old pool";

  // New work lands on the new pool.
  std::promise<pid_t> ran_on;
  auto new_pool = pools_read(*pools).background();
  new_pool->submit([&ran_on] { ran_on.set_value(gettid()); });
  const pid_t tid = ran_on.get_future().get();
  const auto& new_tids = new_pool->thread_ids();
  EXPECT_NE(std::find(new_tids.begin(), new_tids.end(), tid), new_tids.end());

  release.set_value();
  while (!old_pool.expired()) std::this_thread::yield();
  // Expiry means the last owner has let go, and the job sets the flag as its last step. A job
  // dropped along with its pool would leave it false.
  EXPECT_TRUE(old_job_done);
}

TEST(ComputePools, ResizingUnderLoadLosesNoJob) {
  auto pools = build_pools(12, 16 * kGiB, PerformanceMode::auto_);
  constexpr int kJobs = 4000;
  std::atomic<int> ran{0};
  // The jobs hold references to locals of this test, so it must not return before each has run. A
  // lost job shows up as a hang in wait().
  std::latch all_ran(kJobs);
  std::atomic<bool> submitting{true};

  std::thread resizer([&] {
    const PerformanceMode modes[] = {PerformanceMode::light, PerformanceMode::full};
    // Starting from the full profile, the modes alternate between 10 and 2 threads and 12 and 3,
    // so every turn replaces both pools.
    for (int i = 0; submitting; ++i) resize_pools(*pools, modes[i % 2]);
  });
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&] {
      // Four submitters with 1000 jobs each make up the latch's 4000; kJobs has to stay divisible
      // by 4.
      for (int i = 0; i < kJobs / 4; ++i) {
        const auto guard = pools_read(*pools);
        // pool is a reference obtained through the guard, so the guard has to outlive the submit
        // call.
        auto& pool = i % 2 == 0 ? guard.background() : guard.foreground();
        pool->submit([&] {
          // Counted before count_down, so the total is complete once the latch opens.
          ++ran;
          all_ran.count_down();
        });
      }
    });
  }
  for (auto& t : submitters) t.join();
  // Cleared after the submitters have joined, so that resizing goes on for as long as jobs are
  // being submitted.
  submitting = false;
  resizer.join();
  all_ran.wait();
  EXPECT_EQ(ran.load(), kJobs);
}

TEST(ComputePools, SetPerformanceModeTellsTheRawBridge) {
  std::vector<std::size_t> limits;
  set_raw_thread_limit_hook([&](std::size_t threads) -> Result<void, std::string> {
    limits.push_back(threads);
    return fail(std::string("the RAW bridge refused"));  // a refusal changes nothing else
  });
  set_performance_mode(PerformanceMode::light);
  set_performance_mode(PerformanceMode::light);
  set_performance_mode(PerformanceMode::full);
  // The hook refers to the local limits and must be removed before the test ends.
  set_raw_thread_limit_hook(nullptr);
  set_performance_mode(PerformanceMode::auto_);  // no client: only logged

  const std::size_t cores = process_pools().logical_cores;
  const std::uint64_t memory = process_pools().total_memory_bytes;
  const std::size_t light = pool_sizes(cores, memory, PerformanceMode::light).foreground_threads;
  const std::size_t full = pool_sizes(cores, memory, PerformanceMode::full).foreground_threads;
  // The repeated light is passed on again although nothing changed, and the later auto_ is absent
  // because the hook was gone by then.
  EXPECT_EQ(limits, (std::vector<std::size_t>{light, light, full}));
  EXPECT_EQ(pools_snapshot(), pool_sizes(cores, memory, PerformanceMode::auto_));
  EXPECT_EQ(pools_read(process_pools()).mode(), PerformanceMode::auto_);
}

TEST(ComputePools, PredicatesFollowTheProfile) {
  set_performance_mode(PerformanceMode::light);
  EXPECT_TRUE(yield_predicate());
  EXPECT_TRUE(yield_predicate_b());
  set_performance_mode(PerformanceMode::full);
  EXPECT_FALSE(yield_predicate());
  EXPECT_FALSE(yield_predicate_b());
}

TEST(ParallelFor, CoversEveryRowOnce) {
  auto pool = ThreadPool::create(4, fg_thread_name, nullptr, "start");
  // No rows, one row, fewer rows than the 4 threads, and a count that 4 does not divide. With 0
  // rows the body must not be called, since it asserts a non-empty range.
  for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1001}}) {
    std::vector<std::atomic<int>> hits(rows);
    std::mutex m;
    std::set<pid_t> threads;
    parallel_for(*pool, rows, [&](std::size_t begin, std::size_t end) {
      ASSERT_LT(begin, end);
      ASSERT_LE(end, rows);
      for (std::size_t r = begin; r < end; ++r) ++hits[r];
      std::lock_guard lock(m);
      threads.insert(gettid());
    });
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(hits[r].load(), 1) << "row " << r << " of " << rows;
    EXPECT_FALSE(threads.contains(gettid())) << "the caller only waits";
  }
}

TEST(ParallelFor, OnAPoolThreadTheCallerTakesRangesAndNeverWaitsForQueuedHelpers) {
  // A one-thread pool: its helper is queued behind the caller, which must do
  // every row itself instead of waiting for it.
  auto single = ThreadPool::create(1, bg_thread_name, nullptr, "start");
  std::promise<bool> alone;
  single->submit([&] {
    const pid_t self = gettid();
    bool same_thread = true;
    parallel_for(*single, 100, [&](std::size_t, std::size_t) { same_thread = same_thread && gettid() == self; });
    alone.set_value(same_thread);
  });
  // If the caller waited for its helper, the pool's one thread would be blocked and this get()
  // would not return.
  EXPECT_TRUE(alone.get_future().get());

  // With idle threads the rows of one call are shared out: the range holding
  // row 0 waits until another thread has run a range (the wait is bounded only
  // so that a wrong loop fails instead of hanging).
  auto pool = ThreadPool::create(4, bg_thread_name, nullptr, "start");
  std::promise<std::size_t> spread;
  pool->submit([&] {
    std::mutex m;
    std::condition_variable cv;
    std::set<pid_t> threads;
    std::vector<std::atomic<int>> hits(64);
    parallel_for(*pool, hits.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) ++hits[r];
      std::unique_lock lock(m);
      threads.insert(gettid());
      cv.notify_all();
      // Whichever thread takes row 0 waits here; wait_for releases the mutex meanwhile, so another
      // thread can add its id.
      if (begin == 0) cv.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() > 1; });
    });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    spread.set_value(threads.size());
  });
  EXPECT_GT(spread.get_future().get(), 1u);
}

TEST(ParallelFor, HandedToAnotherQueueTheCallerTakesRangesAndNeverWaitsForHelpersThatDoNotStart) {
  // Helpers kept in a queue nobody runs until the call is over: the caller
  // does every row itself and returns.
  std::vector<std::function<void()>> held;
  const pid_t self = gettid();
  std::vector<int> hits(257, 0);
  bool same_thread = true;
  parallel_for([&](std::function<void()> job) { held.push_back(std::move(job)); }, 7, hits.size(),
               [&](std::size_t begin, std::size_t end) {
                 for (std::size_t r = begin; r < end; ++r) ++hits[r];
                 same_thread = same_thread && gettid() == self;
               });
  // One job is handed over per requested helper, whether or not it gets to run.
  EXPECT_EQ(held.size(), 7u);
  EXPECT_TRUE(same_thread);
  for (const int h : hits) EXPECT_EQ(h, 1);
  // The body was a temporary of the finished call, so a late job must see that no range is left
  // before using it. A row run again would count 2.
  for (auto& job : held) job();  // late helpers find every range taken
  for (const int h : hits) EXPECT_EQ(h, 1);

  // Helpers on a pool share the rows out; the caller takes its part.
  auto pool = ThreadPool::create(4, bg_thread_name, nullptr, "start");
  std::mutex m;
  std::condition_variable cv;
  std::set<pid_t> threads;
  std::vector<std::atomic<int>> shared(64);
  // Three helpers plus the calling thread, which is not one of the pool's.
  parallel_for([&](std::function<void()> job) { pool->submit(std::move(job)); }, 3, shared.size(),
               [&](std::size_t begin, std::size_t end) {
                 for (std::size_t r = begin; r < end; ++r) ++shared[r];
                 std::unique_lock lock(m);
                 threads.insert(gettid());
                 cv.notify_all();
                 if (begin == 0) cv.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() > 1; });
               });
  for (const auto& h : shared) EXPECT_EQ(h.load(), 1);
  EXPECT_GT(threads.size(), 1u);
}

TEST(ParallelFor, RethrowsTheBodysException) {
  auto pool = ThreadPool::create(3, fg_thread_name, nullptr, "start");
  std::atomic<int> rows_done{0};
  // The throw happens on a pool thread, yet it has to surface in the thread that called
  // parallel_for.
  EXPECT_THROW(parallel_for(*pool, 64,
                            [&](std::size_t begin, std::size_t end) {
                              if (begin == 0) throw std::runtime_error("bad row");
                              rows_done += static_cast<int>(end - begin);
                            }),
               std::runtime_error);
  // The pool survives and keeps working.
  std::atomic<int> after{0};
  parallel_for(*pool, 10, [&](std::size_t b, std::size_t e) { after += static_cast<int>(e - b); });
  EXPECT_EQ(after.load(), 10);
}

}  // namespace
}  // namespace vornelic::compute
