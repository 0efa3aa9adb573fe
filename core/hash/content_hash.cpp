#include "core/hash/content_hash.h"

#include <blake3.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "core/util/hex.h"
#include "core/util/unique_fd.h"

namespace vornelic::hash {
namespace {

// One read size: large enough for the SIMD kernels to hash many chunks per call.
constexpr std::size_t kReadBuffer = 65536;

}  // namespace

std::string ContentHash::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<ContentHash> ContentHash::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  ContentHash h;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = util::hex_value(text[2 * i]), lo = util::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

ContentHash ContentHash::of_bytes(std::string_view data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  ContentHash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
  return h;
}

Result<ContentHash, IoError> hash_file(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(IoError::last());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBuffer);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(n));
  }
  ContentHash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
  return h;
}

}  // namespace vornelic::hash
