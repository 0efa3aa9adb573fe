#include "app/reply_bytes.h"

#include <algorithm>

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
  return entries_.size();
}

void ReplyBytes::drop_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires <= now; });
}

std::optional<std::string_view> reply_token(std::string_view path) {
  if (!path.starts_with(kReplyPath)) return std::nullopt;
  std::string_view token = path.substr(kReplyPath.size());
  if (token.empty() || token.size() > 64) return std::nullopt;
  if (!std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return token;
}

}  // namespace vornelic::app
