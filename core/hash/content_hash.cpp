/*
 * Computes 32-byte BLAKE3 digests of memory, of plain files and of originals, and converts them to
 * and from hex. Each hashing path feeds one hasher and finalizes it once, so equal bytes give
 * equal digests however they were split into chunks. hash_file opens and checks its path itself,
 * while hash_original leaves opening and reading to util::OriginalFile.
 */
#include "core/hash/content_hash.h"

#include <blake3.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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

// The length check keeps 2 * i + 1 within the text, at most 63. High digit first: "3f" gives 3 <<
// 4 | 15, which is 63.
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
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type can be checked only once the descriptor
  // exists.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(IoError::last());
  // Asked of the descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::last());
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(IoError::with_text(std::errc::permission_denied, "not a regular file"));
  // Only O_NONBLOCK is cleared, the other status flags stay; it was needed for the open alone.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(IoError::last());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBuffer);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The size seen at fstat bounds the loop, so bytes appended later are not hashed. A file of
  // 100000 bytes is asked for as 65536, then 34464.
  auto left = static_cast<std::uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, left)));
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; left is unchanged, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  ContentHash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
  return h;
}

Result<ContentHash, util::OriginalError> hash_original(const util::OriginalFile& file, util::ReadCancel cancel) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // An error from read_chunks returns from here, before finalize, so no digest of partial content
  // gets out.
  VORNELIC_TRY_VOID(file.read_chunks(
      [&](std::span<const unsigned char> chunk) {
        blake3_hasher_update(&hasher, chunk.data(), chunk.size());
        return true;
      },
      cancel));
  ContentHash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
  return h;
}

Result<ContentHash, util::OriginalError> hash_original(const std::filesystem::path& root, std::string_view relative,
                                                       util::ReadCancel cancel) {
  const util::OriginalFile file = VORNELIC_TRY(util::OriginalFile::open(root, relative));
  return hash_original(file, cancel);
}

}  // namespace vornelic::hash
