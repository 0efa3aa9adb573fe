#pragma once
// Digests that tests compute themselves to check what the program proved.
#include <string>
#include <string_view>

namespace vornelic::testing {

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vornelic::testing
