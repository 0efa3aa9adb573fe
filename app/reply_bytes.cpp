/*
 * Holds byte replies under random one-use tokens and copies bytes into sealed memory files. No
 * timer runs: keep and take first sweep out expired entries, under the mutex that guards the map.
 */
#include "app/reply_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/uuid.h"

namespace vornelic::app {

std::string ReplyBytes::keep(std::vector<std::uint8_t> bytes, Clock::time_point now) {
  std::string token = Uuid::new_v4().to_string();
  std::erase(token, '-');
  std::lock_guard lock(mutex_);
  drop_expired(now);
  entries_.insert_or_assign(token, Entry{std::move(bytes), now + kReplyLifetime});
  return token;
}

std::optional<std::vector<std::uint8_t>> ReplyBytes::take(std::string_view token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  // Moved out first, because the erase destroys the entry.
  auto bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

void ReplyBytes::drop(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(token); it != entries_.end()) entries_.erase(it);
}

std::size_t ReplyBytes::waiting() const {
  std::lock_guard lock(mutex_);
  // Expired entries still count here until the next keep or take.
  return entries_.size();
}

// The caller must hold mutex_, which is not recursive. An entry kept at second 10 is gone for a
// call at second 70, as the limit itself counts as expired.
void ReplyBytes::drop_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires <= now; });
}

Result<util::UniqueFd, std::string> sealed_copy(std::span<const std::uint8_t> bytes) {
  auto failed = [](const char* step) { return fail(std::string(step) + ": " + std::strerror(errno)); };
  // Without MFD_ALLOW_SEALING the file would refuse the seals added below.
  util::UniqueFd fd(::memfd_create("vornelic-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return failed("no memory file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so each round continues at done.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("the memory file could not be written");
    done += static_cast<std::size_t>(n);
  }
  // Sealed: what the reader finds is exactly what was written.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return failed("the memory file could not be sealed");
  return fd;
}

}  // namespace vornelic::app
