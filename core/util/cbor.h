#pragma once
// A small strict CBOR (RFC 8949) codec for the records devices share. The
// writer always takes the shortest head, definite lengths, and keeps float
// widths exactly as asked (a double stays 0xFB even when a half would hold it),
// which the general JSON library's CBOR cannot promise. The reader only takes
// definite lengths and shortest heads, refuses a declared length that exceeds
// the bytes left (so a hostile length never allocates) and gives up past a fixed
// nesting depth when it skips an item it does not know.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::cbor {

class Writer {
 public:
  void uint(std::uint64_t value) { head(0, value); }
  void bytes(std::string_view data);
  void text(std::string_view data);
  void array(std::uint64_t count) { head(4, count); }
  void map(std::uint64_t count) { head(5, count); }
  void boolean(bool value) { out_.push_back(static_cast<char>(value ? 0xF5 : 0xF4)); }
  void null() { out_.push_back(static_cast<char>(0xF6)); }
  void f32(float value);
  void f64(double value);

  std::string take() { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t arg);
  std::string out_;
};

struct CborError {
  std::size_t offset = 0;
  std::string message;
};

// Nesting beyond this many containers is refused.
inline constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t offset() const { return pos_; }

  [[nodiscard]] Result<std::uint64_t, CborError> map();
  [[nodiscard]] Result<std::uint64_t, CborError> array();
  // Valid UTF-8 text only.
  [[nodiscard]] Result<std::string_view, CborError> text();
  [[nodiscard]] Result<std::string_view, CborError> bytes();
  // An unsigned integer written with at most `max_arg_bytes` argument bytes.
  [[nodiscard]] Result<std::uint64_t, CborError> uint(int max_arg_bytes = 8);
  [[nodiscard]] Result<bool, CborError> boolean();
  // Exactly 0xFB / exactly 0xFA; no other width is taken.
  [[nodiscard]] Result<double, CborError> f64();
  [[nodiscard]] Result<float, CborError> f32();
  // True (and consumed) when the next item is null or undefined.
  [[nodiscard]] Result<bool, CborError> take_null();
  // Skips one whole item of any kind; `depth` is the caller's nesting so far.
  [[nodiscard]] Result<void, CborError> skip(int depth);

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t arg;
  };
  [[nodiscard]] Result<Head, CborError> head();
  [[nodiscard]] Result<std::uint64_t, CborError> expect(std::uint8_t major, std::string_view what);
  [[nodiscard]] Result<std::string_view, CborError> string_body(std::uint64_t length);
  std::unexpected<CborError> fail(std::string message, std::size_t at) const;

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace vornelic::cbor
