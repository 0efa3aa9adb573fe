/*
 * Hashes a byte string in one OpenSSL call and spells each digest byte as two hex digits, so 10
 * becomes 0a.
 */
#include "tests/support/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace vornelic::testing {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace vornelic::testing
