#pragma once
// Unicode-aware text rules on UTF-8 strings (ICU underneath): full lower-case
// mapping and white-space trimming by the Unicode White_Space property.
#include <string>
#include <string_view>
#include <vector>

namespace vornelic::util {

// Full case mapping to lower case, independent of any locale. Invalid UTF-8
// sequences are first replaced by U+FFFD.
std::string to_lower_full(std::string_view text);

// `text` without leading and trailing Unicode white space (valid UTF-8 expected;
// an invalid sequence counts as not white space).
std::string_view trim_unicode_space(std::string_view text);

// The maximal runs of characters that are not Unicode white space, in order (an
// invalid sequence counts as not white space).
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace vornelic::util
