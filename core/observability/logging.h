#pragma once
// One-time set-up of the log destination: a daily UTC file in the library's log
// folder behind a bounded, non-blocking queue.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/observability/log.h"
#include "core/observability/log_error.h"
#include "core/util/result.h"

namespace vornelic::logging {

// Environment variable holding the filter directives ("warn,vornelic_core::oplog=debug").
inline constexpr const char* kFilterVariable = "VORNELIC_LOG";
// Lines queued for the writer thread; past this, new lines are dropped.
inline constexpr std::size_t kQueueCapacity = 128000;

struct Directive {
  std::string target;  // empty: the default level
  log::Level level;
};

class Filter {
 public:
  // A text that does not parse gives nothing (the caller falls back to "info").
  static std::optional<Filter> parse(std::string_view text);
  static Filter from_env();
  bool allows(log::Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;  // most specific first
  log::Level default_level_ = log::Level::info;
  bool has_default_ = false;
};

// The file writer: one file per UTC date, vornelic.YYYY-MM-DD.log, opened for append.
class DailyFileWriter;

using ClockFn = std::function<std::chrono::system_clock::time_point()>;

class Destination {
 public:
  Destination(std::filesystem::path folder, Filter filter, ClockFn clock, std::size_t capacity = kQueueCapacity);
  ~Destination();  // drains the queue and joins the writer thread
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Opens today's file; fails when the folder or the file cannot be created.
  [[nodiscard]] Result<void, LogError> start();
  bool allows(log::Level level, std::string_view target) const { return filter_.allows(level, target); }
  // Formats on the calling thread; never waits for the disk.
  void submit(log::Level level, std::string_view target, std::string_view message,
              std::initializer_list<log::Field> fields);
  // Blocks until every queued line is written (tests and shut-down).
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Filter filter_;
};

// The writer's guard; it lives until the process ends.
using Guard = std::shared_ptr<Destination>;

// Builds and installs the process-wide destination (a second install is ignored).
[[nodiscard]] Result<Guard, LogError> init(const std::filesystem::path& folder, ClockFn clock = {});

// Runs init once per process; later calls (and a failed first one) do nothing.
void init_once(const std::filesystem::path& folder);

// Uninstalls the destination (tests only).
void reset_for_tests();

}  // namespace vornelic::logging
