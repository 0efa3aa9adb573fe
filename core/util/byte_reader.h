#pragma once
// Bounds-checked reads of fixed-width integers and slices: the one way file
// headers and containers are picked apart. Every read names its offset and gives
// nothing when any byte of it lies outside, so a length or offset taken from a
// hostile file can never read past the buffer (offsets are 64-bit and checked
// without overflow). ByteReader reads bytes in memory; a ByteSource reads pieces
// of a file (or of memory) that are too large to hold whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::util {

enum class Endian { little, big };

class ByteReader {
 public:
  constexpr explicit ByteReader(std::string_view bytes) noexcept : bytes_(bytes) {}

  constexpr std::string_view bytes() const noexcept { return bytes_; }
  constexpr std::uint64_t size() const noexcept { return bytes_.size(); }
  // True when [at, at + n) lies inside.
  constexpr bool has(std::uint64_t at, std::uint64_t n) const noexcept {
    return at <= bytes_.size() && n <= bytes_.size() - at;
  }

  constexpr std::optional<std::string_view> slice(std::uint64_t at, std::uint64_t n) const noexcept {
    if (!has(at, n)) return std::nullopt;
    return bytes_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
  }
  // True when the bytes at `at` are exactly `expected`.
  constexpr bool matches(std::uint64_t at, std::string_view expected) const noexcept {
    return slice(at, expected.size()) == expected;
  }

  constexpr std::optional<std::uint8_t> u8(std::uint64_t at) const noexcept { return narrow<std::uint8_t>(read(at, 1, Endian::big)); }
  constexpr std::optional<std::uint16_t> u16(std::uint64_t at, Endian e) const noexcept { return narrow<std::uint16_t>(read(at, 2, e)); }
  constexpr std::optional<std::uint32_t> u24(std::uint64_t at, Endian e) const noexcept { return narrow<std::uint32_t>(read(at, 3, e)); }
  constexpr std::optional<std::uint32_t> u32(std::uint64_t at, Endian e) const noexcept { return narrow<std::uint32_t>(read(at, 4, e)); }
  constexpr std::optional<std::uint64_t> u64(std::uint64_t at, Endian e) const noexcept { return read(at, 8, e); }

  constexpr std::optional<std::uint16_t> le16(std::uint64_t at) const noexcept { return u16(at, Endian::little); }
  constexpr std::optional<std::uint32_t> le24(std::uint64_t at) const noexcept { return u24(at, Endian::little); }
  constexpr std::optional<std::uint32_t> le32(std::uint64_t at) const noexcept { return u32(at, Endian::little); }
  constexpr std::optional<std::uint16_t> be16(std::uint64_t at) const noexcept { return u16(at, Endian::big); }
  constexpr std::optional<std::uint32_t> be32(std::uint64_t at) const noexcept { return u32(at, Endian::big); }
  constexpr std::optional<std::uint64_t> be64(std::uint64_t at) const noexcept { return u64(at, Endian::big); }

 private:
  constexpr std::optional<std::uint64_t> read(std::uint64_t at, std::size_t n, Endian e) const noexcept {
    if (!has(at, n)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = e == Endian::big ? i : n - 1 - i;
      value = value << 8 | static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(at) + k]);
    }
    return value;
  }
  template <typename T>
  static constexpr std::optional<T> narrow(std::optional<std::uint64_t> v) noexcept {
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
  }

  std::string_view bytes_;
};

// Random access to the bytes of a file being walked.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly `length` bytes at `offset` into `out`; false when that is not
  // possible (past the end, I/O error).
  virtual bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const override;

 private:
  ByteReader bytes_;
};

// An open file descriptor (not owned); its size is taken once at construction.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd);
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const override;
  bool ok() const { return ok_; }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  bool ok_ = false;
};

}  // namespace vornelic::util
