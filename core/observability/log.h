#pragma once
// Structured logging: level, target (module path), message and named fields.
// Until logging::init has installed a destination every event is discarded.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vornelic::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

struct Field {
  std::string_view name;
  std::string value;
};

// True when a destination is installed and the filter passes this target/level.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::trace, target, message, fields);
}

// One log line without its newline:
// "2026-12-19T10:00:00.123456Z  INFO target: message name=value ..."
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace vornelic::log
