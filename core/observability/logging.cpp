/*
 * Carries log events from any thread to a daily UTC file through one writer thread. An event
 * passes the filter of the active destination, is formatted on the calling thread and joins a
 * bounded queue; the writer takes the queue in batches and writes each line to the file of its
 * date. A destination has to be started before it is installed, because start opens the first file
 * and launches the writer. The installed destination is owned by a global shared pointer and read
 * through a separate atomic pointer, so logging an event does not take the install lock.
 */
#include "core/observability/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "core/util/file_io.h"

namespace vornelic {
namespace logging {
namespace {

std::string utc_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<log::Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "error") return log::Level::error;
  if (lower == "warn" || lower == "warning") return log::Level::warn;
  if (lower == "info") return log::Level::info;
  if (lower == "debug") return log::Level::debug;
  if (lower == "trace") return log::Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Writes each line into the file of its own UTC date; only the writer thread uses it.
class DailyUtcFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit DailyUtcFileSink(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Returns at once while the date is unchanged. On a new date the next file is opened before the
  // old one is closed, so a failure leaves file_ and date_ as they were and the next line tries
  // again.
  bool open_for(std::chrono::system_clock::time_point t) {
    std::string date = utc_date(t);
    if (date == date_ && file_) return true;
    auto path = folder_ / ("vornelic." + date + ".log");
    // The folder is usually in the library, which other computers write: a link
    // planted under the day's name must not make us append to another file, nor
    // a FIFO stall the writer.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st {};
    // O_NOFOLLOW stops only links, so the type is checked on the open descriptor, where the name
    // can no longer be swapped. errno is set by hand because a successful fstat leaves none for
    // start() to report.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = EACCES;
      return false;
    }
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
      ::close(fd);
      return false;
    }
    if (file_) std::fclose(file_);
    file_ = f;
    date_ = date;
    return true;
  }

  ~DailyUtcFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The line's own time picks the file: one stamped 23:59:59.9 but written after midnight still
    // lands in the old day's file.
    if (!open_for(msg.time)) return;  // a failing write loses the line
    std::fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
    std::fputc('\n', file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::filesystem::path folder_;
  std::string date_;
  std::FILE* file_ = nullptr;
};

// The time travels beside the text because the writer needs it to choose the file.
struct QueuedLine {
  std::chrono::system_clock::time_point time;
  std::string text;
};

std::mutex g_install_lock;
// Never destroyed: pool threads may still log while the process runs its exit
// handlers, and a destroyed destination there was a use after free.
std::shared_ptr<Destination>& g_destination = *new std::shared_ptr<Destination>;  // writes under g_install_lock
// Does not own the destination; g_destination keeps it alive.
std::atomic<Destination*> g_active{nullptr};  // lock-free read on every event
std::once_flag g_once;

// What was queued before the exit still reaches the file.
struct FlushAtExit {
  ~FlushAtExit() {
    if (Destination* d = g_active.load()) d->flush();
  }
} g_flush_at_exit;

}  // namespace

// Reads comma-separated items, each a bare level or target=level.
// "warn,vornelic_core::oplog=debug" gives default warn and one directive. Empty items are skipped,
// one bad item rejects the whole text, and a later bare level replaces an earlier one.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Going one past the end stops the loop after the last item; pos equal to size is still a
    // valid, empty item after a trailing comma.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      f.default_level_ = *level;
      f.has_default_ = true;
    } else {
      auto target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || target.empty()) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest target first, so the most specific directive decides.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // With target directives alone, everything else logs errors only: "a=debug" leaves target "b" at
  // error.
  if (!f.has_default_) f.default_level_ = log::Level::error;
  return f;
}

Filter Filter::from_env() {
  const char* text = std::getenv(kFilterVariable);
  if (text && util::is_valid_utf8(text))
    if (auto f = parse(text)) return *f;
  return *parse("info");
}

// The first matching directive decides, even when a later one would allow more; for duplicate
// targets that is the one written first, as the sort is stable. A match must end at a "::"
// boundary: "a::b" covers "a::b::c" but not "a::bc". Lower numbers are more severe, so a limit of
// warn (1) passes error (0) and stops info (2).
bool Filter::allows(log::Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")))
      return level <= d.level;
  }
  return level <= default_level_;
}

// mu guards queue, writing and stop. The sink has no lock of its own: start() uses it before the
// thread exists, and from then on it belongs to the writer.
struct Destination::Impl {
  std::filesystem::path folder;
  ClockFn clock;
  std::size_t capacity;
  DailyUtcFileSink sink;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<QueuedLine> queue;
  bool writing = false;
  bool stop = false;
  std::thread writer;

  // Members initialise in declaration order, so folder copies f before sink moves from it.
  Impl(std::filesystem::path f, ClockFn c, std::size_t cap)
      : folder(f), clock(std::move(c)), capacity(cap), sink(std::move(f)) {}

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || !queue.empty(); });
      // Stop alone does not end the loop; lines still queued are written first, which is how the
      // destructor drains.
      if (queue.empty() && stop) return;
      std::deque<QueuedLine> batch;
      // Taking the whole queue lets the disk writes run without the lock, so submit() is not held
      // up by them. Capacity therefore counts waiting lines, not those in the batch.
      batch.swap(queue);
      // Set before unlocking: the queue now looks empty, and without this flag flush() would
      // return while the batch is still being written.
      writing = true;
      lock.unlock();
      for (auto& line : batch) {
        spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, spdlog::level::info,
                                     spdlog::string_view_t(line.text.data(), line.text.size()));
        msg.time = line.time;
        sink.log(msg);
      }
      sink.flush();
      lock.lock();
      writing = false;
      // Lines that arrived meanwhile keep flush() waiting; the next round takes them.
      if (queue.empty()) drained.notify_all();
    }
  }
};

Destination::Destination(std::filesystem::path folder, Filter filter, ClockFn clock, std::size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(folder), clock ? std::move(clock) : ClockFn(std::chrono::system_clock::now),
                                   capacity)),
      filter_(std::move(filter)) {}

Destination::~Destination() {
  // There is a thread to stop only if start() succeeded.
  if (impl_->writer.joinable()) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->stop = true;
    }
    impl_->wake.notify_all();
    impl_->writer.join();
  }
}

// Opens the first file on the calling thread, so a failure comes back as an error instead of being
// lost in the writer. The thread holds a bare Impl pointer, which stays valid because the
// destructor joins before impl_ is freed.
Result<void, LogError> Destination::start() {
  std::error_code ec;
  std::filesystem::create_directories(impl_->folder, ec);
  if (ec) return fail(LogError(impl_->folder, IoError{ec, {}}));
  if (!impl_->sink.open_for(impl_->clock()))
    return fail(LogError(impl_->folder, IoError::last()));
  impl_->writer = std::thread([impl = impl_.get()] { impl->run(); });
  return {};
}

void Destination::submit(log::Level level, std::string_view target, std::string_view message,
                         std::initializer_list<log::Field> fields) {
  // One clock reading serves both the text and the choice of file, so the two dates agree.
  auto now = impl_->clock();
  QueuedLine line{now, log::format_line(now, level, target, message, fields)};
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= impl_->capacity) return;  // never wait: drop the line
    impl_->queue.push_back(std::move(line));
  }
  impl_->wake.notify_one();
}

void Destination::flush() {
  std::unique_lock lock(impl_->mu);
  impl_->drained.wait(lock, [&] { return impl_->queue.empty() && !impl_->writing; });
}

Result<Guard, LogError> init(const std::filesystem::path& folder, ClockFn clock) {
  auto dest = std::make_shared<Destination>(folder, Filter::from_env(), std::move(clock));
  VORNELIC_TRY_VOID(dest->start());
  // Starting happens outside the lock. A second caller gets back its own started destination, but
  // events keep going to the first.
  std::lock_guard lock(g_install_lock);
  if (!g_destination) {
    g_destination = dest;
    g_active.store(dest.get());
  }
  return dest;
}

void init_once(const std::filesystem::path& folder) {
  // Dropping the returned guard is fine, as g_destination holds its own reference. After a failure
  // g_active stays null and events are discarded.
  std::call_once(g_once, [&] { (void)init(folder); });
}

// The once flag is not reset, so after init_once has run, a new destination needs a direct init
// call.
void reset_for_tests() {
  std::lock_guard lock(g_install_lock);
  g_active.store(nullptr);
  g_destination.reset();
}

}  // namespace logging

namespace log {

namespace {
// Names are padded to five characters so that targets line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return " INFO";
}
}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds toward zero, so times before 1970 need a borrow: -250000 us gives second 0 and
  // fraction -250000, which become second -1 and 750000, or 23:59:59.750000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, level_name(level),
                                target, message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

bool enabled(Level level, std::string_view target) {
  // Acquire pairs with the store in init(), so a thread that sees the pointer also sees the
  // finished destination.
  auto* d = logging::g_active.load(std::memory_order_acquire);
  return d && d->allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto* d = logging::g_active.load(std::memory_order_acquire);
  // Filtering before submit() spares rejected events the clock reading and formatting.
  if (!d || !d->allows(level, target)) return;
  d->submit(level, target, message, fields);
}

}  // namespace log
}  // namespace vornelic
