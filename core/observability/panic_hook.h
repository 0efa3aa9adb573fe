#pragma once
// The panic hook: every violated invariant, uncaught exception and fatal signal
// appends one entry to logs/panic.log and, with the user's consent, leaves a
// crash report in <crash dir>/pending for a later upload.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::observability::panic_hook {

// The process-wide consent switch (CRASH_REPORTING_ENABLED).
std::atomic<bool>& crash_reporting_enabled();

struct PanicInfo {
  // Nothing for a payload that is no text.
  std::optional<std::string> message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct HookConfig {
  std::filesystem::path panic_log;
  std::filesystem::path crash_dir;
  std::string app_version;
};

// Installs the hook for VORNELIC_PANIC, std::terminate and fatal signals.
// The handler that was installed before runs last.
void install(HookConfig config);

// The hook body; never fails outward.
void handle_panic(const PanicInfo& info, const HookConfig& config);

// "main" for the process's main thread, "unnamed" for a thread that never got
// a name of its own, else its name.
std::string current_thread_name();

// One panic-log entry, lines ending in line feeds.
std::string entry_text(std::uint64_t secs, std::string_view thread, const PanicInfo& info,
                       std::string_view backtrace);

// Compact CrashReport JSON; the entry is cut to 61,440 bytes on a UTF-8 boundary.
std::string crash_report_json(std::string_view app_version, std::uint64_t occurred_at, std::string_view entry);
inline constexpr std::size_t kMaxReportText = 61440;
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Reports in the pending folder (extension exactly "json"), oldest first; an
// unreadable or missing folder gives none.
std::vector<std::filesystem::path> pending_reports(const std::filesystem::path& pending);
// Deletes the oldest reports beyond `keep`.
void prune_pending(const std::filesystem::path& pending, std::size_t keep);
// Stores one report as <secs>-<pid>-<counter>.json (through a flushed temporary),
// after pruning to 19 so that at most 20 remain.
[[nodiscard]] Result<std::filesystem::path, IoError> write_pending(const std::filesystem::path& crash_dir,
                                                                   std::string_view bytes);

}  // namespace vornelic::observability::panic_hook
