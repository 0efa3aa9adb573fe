/*
 * Hashes bytes in memory with one OpenSSL call and asserts that it succeeded and wrote exactly the
 * 32 bytes of the result.
 */
#include "core/hash/sha256.h"

#include <openssl/evp.h>

#include "core/util/panic.h"

namespace vornelic::hash {

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  unsigned int length = 0;
  const int ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  VORNELIC_ASSERT(ok == 1 && length == out.size(), "SHA-256 of bytes in memory cannot fail");
  return out;
}

}  // namespace vornelic::hash
