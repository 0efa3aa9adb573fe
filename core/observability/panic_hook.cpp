/*
 * Records panics, uncaught exceptions and fatal signals before the process goes down. Three entry
 * points, one per kind of crash, reduce what happened to a PanicInfo and pass it to handle_panic,
 * which builds a single text entry and sends it to the log, to the panic log file and, when crash
 * reporting is on, to a JSON report in the pending folder. install must run first, since the entry
 * points record nothing without its configuration. Each entry point then hands over to the earlier
 * handler or the default action, so recording does not replace the normal way of dying.
 */
#include "core/observability/panic_hook.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/observability/log.h"
#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/util/panic.h"
#include "core/util/unique_fd.h"

namespace vornelic::observability::panic_hook {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vornelic_core::observability::panic_hook";
// Pruning to 19 before adding one leaves at most 20 reports when a single writer is at work.
constexpr std::size_t kKeepBeforeNew = 19;
// SIGABRT stays out: on_terminate ends in abort() after recording, and a handler for it would
// record the same crash twice.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<bool> g_crash_reporting{false};
// Keeps file names apart when one process writes several reports within a second.
std::atomic<std::uint32_t> g_counter{0};
// Written once by install() before any hook can run, then only read.
HookConfig* g_config = nullptr;
PanicHandler g_previous_panic = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
// A panic inside the hook must not recurse into it.
thread_local bool t_in_hook = false;

std::uint64_t unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  // backtrace_symbols returns one malloc'd block holding the array and its strings, so a single
  // free releases it. If it returns null, the raw addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string out;
  for (int i = 0; i < count; ++i)
    out += fmt::format("{:4}: {}\n", i, symbols ? symbols.get()[i] : fmt::format("{}", frames[i]));
  return out;
}

void append_whole(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  // Errors are dropped here because a crashing process has no caller to hand them to.
  if (fd.valid()) (void)util::write_all(fd.get(), text);
}

void on_vornelic_panic(std::string_view message, const std::source_location& where) {
  if (!g_config) return;
  PanicInfo info{std::string(message), where.file_name(), where.line(), where.column()};
  handle_panic(info, *g_config);
  if (g_previous_panic) {
    g_previous_panic(message, where);
  } else {
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%.*s\n", current_thread_name().c_str(),
                 where.file_name(), where.line(), where.column(), static_cast<int>(message.size()), message.data());
  }
}

// The exception is rethrown inside a try block because that is the way to reach its type and text
// from an exception_ptr.
void on_terminate() {
  if (g_config) {
    PanicInfo info{std::nullopt, "<unknown>", 0, 0};
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        info.message = fmt::format("uncaught exception: {}", e.what());
      } catch (...) {
        // Left without a message: the entry reads "non-string panic payload".
      }
    } else {
      info.message = "std::terminate called without an active exception";
    }
    handle_panic(info, *g_config);
  }
  // A terminate handler is not meant to return; abort() covers one that does, and the case of no
  // earlier handler.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// After recording, the default action is restored and the signal raised again, so the process
// still dies of the original signal and its parent sees the true cause. A fault inside the hook
// finds t_in_hook set and skips straight to that step.
void on_fatal_signal(int signo) {
  if (g_config && !t_in_hook) {
    // Best effort: the process is already broken, so a log entry is worth the
    // risk of calls that are not async-signal-safe.
    PanicInfo info{fmt::format("fatal signal {} ({})", signo, strsignal(signo)), "<signal>", 0, 0};
    handle_panic(info, *g_config);
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

}  // namespace

std::atomic<bool>& crash_reporting_enabled() { return g_crash_reporting; }

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "unnamed";
  // A thread nobody named carries the program's name, inherited from main.
  char main_name[64] = {};
  // For the whole process this file gives the main thread's name. It ends in a newline, which has
  // to go before the names are compared; the "e" closes the file on exec.
  if (FILE* comm = std::fopen("/proc/self/comm", "re")) {
    if (std::fgets(main_name, sizeof main_name, comm)) main_name[std::strcspn(main_name, "\n")] = 0;
    std::fclose(comm);
  }
  if (std::strcmp(name, main_name) == 0) return "unnamed";
  return name;
}

std::string entry_text(std::uint64_t secs, std::string_view thread, const PanicInfo& info,
                       std::string_view backtrace) {
  std::string out = fmt::format("==== panic at unix {} ====\n", secs);
  out += fmt::format("thread '{}' panicked at {}:{}:{}:\n", thread, info.file, info.line, info.column);
  out += info.message ? *info.message : std::string("non-string panic payload");
  out += "\nbacktrace:\n";
  out += backtrace;
  // Adds a newline only if the backtrace lacks one, so that exactly one blank line separates
  // entries.
  if (!backtrace.empty() && backtrace.back() != '\n') out += '\n';
  out += '\n';
  return out;
}

// Cuts to at most max_bytes without splitting a character. For "aé" (61 C3 A9) and a limit of 2,
// text[2] is the continuation byte A9, so end steps back to 1, where C3 starts the character, and
// "a" is returned.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string crash_report_json(std::string_view app_version, std::uint64_t occurred_at, std::string_view entry) {
  nlohmann::ordered_json report;
  report["app_version"] = std::string(app_version);
  report["platform"] = "linux";
  report["arch"] = "x86_64";
  report["occurred_at"] = occurred_at;
  // The limit applies to the raw entry; JSON escaping can make the stored text longer.
  report["report"] = std::string(cut_utf8(entry, kMaxReportText));
  // The replace handler turns invalid UTF-8, which an exception's text may hold, into U+FFFD where
  // the default would throw and lose the report.
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<fs::path> pending_reports(const fs::path& pending) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(pending, ec), end;
  // A folder that is missing or unreadable counts as having no reports.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  // Names start with zero-padded seconds, so sorting by name puts older seconds first, which
  // prune_pending relies on.
  std::sort(out.begin(), out.end());
  return out;
}

void prune_pending(const fs::path& pending, std::size_t keep) {
  auto reports = pending_reports(pending);
  // Also keeps the unsigned subtraction below from wrapping. With 25 reports and keep at 19,
  // indexes 0 to 5 are removed.
  if (reports.size() <= keep) return;
  std::error_code ec;
  for (std::size_t i = 0; i < reports.size() - keep; ++i) fs::remove(reports[i], ec);
}

Result<fs::path, IoError> write_pending(const fs::path& crash_dir, std::string_view bytes) {
  fs::path pending = crash_dir / "pending";
  std::error_code ec;
  fs::create_directories(pending, ec);
  if (ec) return fail(IoError{ec, {}});
  prune_pending(pending, kKeepBeforeNew);
  // Seconds, process id and counter, such as "0000000900-42-0"; the padding to ten digits keeps
  // text order equal to time order.
  std::string stem = fmt::format("{:010}-{}-{}", unix_secs(), ::getpid(), g_counter.fetch_add(1));
  fs::path final_path = pending / (stem + ".json");
  // Listed only once complete: its temporary does not end in ".json".
  auto written = util::atomic_file::write_file(final_path, bytes);
  // An error that reports in_place() still counts as written, and the path is returned.
  if (!written && !written.error().in_place()) return fail(written.error().cause());
  return final_path;
}

void handle_panic(const PanicInfo& info, const HookConfig& config) {
  // The flag is per thread, so a nested panic is ignored while another thread can still record its
  // own.
  if (t_in_hook) return;
  t_in_hook = true;
  try {
    std::string entry = entry_text(unix_secs(), current_thread_name(), info, capture_backtrace());
    if (log::enabled(log::Level::error, kTarget)) log::error(kTarget, entry);
    // The log call above only queues its line for the writer thread; this write happens on the
    // crashing thread, before the process ends.
    append_whole(config.panic_log, entry);
    if (g_crash_reporting.load()) {
      (void)write_pending(config.crash_dir, crash_report_json(config.app_version, unix_secs(), entry));
    }
  } catch (const std::exception& e) {
    // The hook never fails outward; stderr is all that is left to say it on,
    // without allocating.
    std::fprintf(stderr, "the panic hook could not record a panic: %s\n", e.what());
  } catch (...) {
    std::fputs("the panic hook could not record a panic: an exception of unknown type\n", stderr);
  }
  t_in_hook = false;
}

void install(HookConfig config) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Set before any handler is registered, because a handler may run at once and reads it. It is
    // not freed, so late crashes still find it.
    g_config = new HookConfig(std::move(config));
    g_previous_panic = set_panic_handler(on_vornelic_panic);
    g_previous_terminate = std::set_terminate(on_terminate);
    // A separate stack so that a stack overflow can still be logged.
    static std::vector<char> alt_stack(1 << 16);
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);
    for (int signo : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      // SA_ONSTACK runs the handler on the alternate stack. SA_RESETHAND restores the default
      // action on entry, so the same fault inside the handler ends the process instead of looping.
      sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(signo, &sa, nullptr);
    }
  });
}

}  // namespace vornelic::observability::panic_hook
