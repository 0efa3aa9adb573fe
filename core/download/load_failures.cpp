/*
 * Remembers, in memory for this process, why a file failed to load, for as long as the file stays
 * the same. Recording stores the text with the file's stat identity, and looking it up compares
 * that with a fresh stat. One mutex guards the map, so every use of failures() must hold it.
 */
#include "core/download/load_failures.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

namespace vornelic::model_store {
namespace {

// What makes "the same file": a rewrite, a replacement or a touch changes one of these.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

struct Failure {
  Identity identity;
  std::string text;
};

std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::mutex g_mutex;
std::map<std::filesystem::path, Failure>& failures() {
  static std::map<std::filesystem::path, Failure> map;
  return map;
}

}  // namespace

void record_load_failure(const std::filesystem::path& path, std::string text) {
  const auto identity = identity_of(path);
  if (!identity) return;  // nothing there: the status says it is missing
  std::lock_guard lock(g_mutex);
  failures()[path] = Failure{*identity, std::move(text)};
}

void clear_load_failure(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  failures().erase(path);
}

std::optional<std::string> load_failure(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  auto it = failures().find(path);
  if (it == failures().end()) return std::nullopt;
  // A file that has since vanished yields nullopt, which equals no stored identity, so its entry
  // is dropped just like that of a changed file.
  if (identity_of(path) != it->second.identity) {
    failures().erase(it);
    return std::nullopt;
  }
  return it->second.text;
}

}  // namespace vornelic::model_store
