#pragma once
// SHA-256 of bytes in memory (OpenSSL's EVP): the digests that compiled-in data
// carries of the files it was made from.
#include <array>
#include <cstdint>
#include <string_view>

namespace vornelic::hash {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);

}  // namespace vornelic::hash
