#pragma once
// Binary replies on their way to the page. A script-message reply cannot carry
// bytes (WebKit hands a typed array over as an object with one key per byte),
// so the reply names a one-shot token instead and the page fetches the bytes
// from its own origin under kReplyPath + token. Headless: the GTK glue keeps
// one store, serves the fetch and drops what nobody fetched.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelic::app {

inline constexpr std::string_view kReplyPath = "/__reply/";
// Long enough for a page busy with other work; the bytes of a page that went
// away are freed after it.
inline constexpr std::chrono::seconds kReplyLifetime{60};

class ReplyBytes {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the bytes for one fetch and returns their token (122 random bits as
  // 32 hex digits). Drops what has expired meanwhile.
  std::string keep(std::vector<std::uint8_t> bytes, Clock::time_point now = Clock::now());
  // The bytes of a token, once; none for an unknown, taken or expired token.
  std::optional<std::vector<std::uint8_t>> take(std::string_view token, Clock::time_point now = Clock::now());
  // Frees the bytes of a token nobody fetched.
  void drop(std::string_view token);
  std::size_t waiting() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    Clock::time_point expires;
  };
  void drop_expired(Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The token of a request path kReplyPath + token; none for any other path.
std::optional<std::string_view> reply_token(std::string_view path);

}  // namespace vornelic::app
