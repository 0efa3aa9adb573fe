#pragma once
// Binary replies on their way to the page. A script-message reply cannot carry
// bytes (WebKit hands a typed array over as an object with one key per byte),
// so the reply names a one-shot token instead and the page takes the bytes
// through our web process extension: it asks the program for the token and
// gets a sealed memory file that it reads in one go into the page's
// Uint8Array, with no per-byte step. Headless: the GTK glue keeps one store, answers
// the extension and drops what nobody took.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::app {

// Web process -> program: parameters "(s)", the token. Reply of the same name:
// "(ut)", the status (200, 404 for a token unknown, taken or expired, 500) and
// the size; on 200 its fd list holds a sealed memory file of exactly the bytes.
inline constexpr const char* kBytesMessage = "vornelic.reply-bytes";
inline constexpr const char* kBytesRequestType = "(s)";
inline constexpr const char* kBytesReplyType = "(ut)";
// The page's function (defined by the extension on our own pages only):
// __vornelicReplyBytes(token, resolve, reject).
inline constexpr const char* kBytesFunction = "__vornelicReplyBytes";

// Long enough for a page busy with other work; the bytes of a page that went
// away are freed after it.
inline constexpr std::chrono::seconds kReplyLifetime{60};

class ReplyBytes {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the bytes for one take and returns their token (122 random bits as
  // 32 hex digits). Drops what has expired meanwhile.
  std::string keep(std::vector<std::uint8_t> bytes, Clock::time_point now = Clock::now());
  // The bytes of a token, once; none for an unknown, taken or expired token.
  std::optional<std::vector<std::uint8_t>> take(std::string_view token, Clock::time_point now = Clock::now());
  // Frees the bytes of a token nobody took.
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

// A memory file holding exactly `bytes`, sealed against any change of size or
// content, for the page's process to read; or the system's error text.
[[nodiscard]] Result<util::UniqueFd, std::string> sealed_copy(std::span<const std::uint8_t> bytes);

}  // namespace vornelic::app
