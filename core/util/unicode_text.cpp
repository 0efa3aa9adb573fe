/*
 * Lower-cases, trims and splits UTF-8 text by Unicode rules. Lower-casing goes through UTF-16, the
 * form ICU's string mapping works on, with a shortcut for pure ASCII. Trimming and splitting
 * decode the bytes in place and return views into the caller's text, so that text must outlive
 * them.
 */
#include "core/util/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/util/file_io.h"

namespace vornelic::util {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::string valid = lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This first call only measures: with no destination it sets `units` and reports a buffer
  // overflow, which is expected. The status must be reset before the real conversion, because ICU
  // functions return at once when handed a failure.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &units, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  // Here and below, a failed step gives back the repaired text with its case unchanged.
  if (U_FAILURE(status)) return valid;
  // Full mapping may lengthen the text (U+0130 becomes two code points).
  std::vector<UChar> lower(static_cast<std::size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lower_units =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), units, "", &status);
  if (U_FAILURE(status)) return valid;
  // Three bytes per UTF-16 unit are enough: a single unit needs at most three in UTF-8, and a
  // surrogate pair, two units, needs four.
  std::string out(static_cast<std::size_t>(lower_units) * 3 + 1, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(), lower_units, &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    // `start` moves only past a character known to be white space, so a break leaves it on the
    // first byte of the text to keep.
    start = next;
  }
  int32_t end = length;
  // Stopping at `start` makes text of nothing but white space come out as an empty view.
  while (end > start) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::vector<std::string_view> runs;
  // -1 means that no run is open.
  int32_t run_start = -1;
  for (int32_t i = 0; i < length;) {
    // U8_NEXT moves `i` past the character, so its first byte is remembered here as the place
    // where a run begins or ends.
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && run_start >= 0) {
      runs.push_back(text.substr(static_cast<std::size_t>(run_start), static_cast<std::size_t>(at - run_start)));
      run_start = -1;
    } else if (!space && run_start < 0) {
      run_start = at;
    }
  }
  // A run that reaches the end of the text has no white space after it to close it, so "a b" would
  // lose its "b" without this.
  if (run_start >= 0) runs.push_back(text.substr(static_cast<std::size_t>(run_start)));
  return runs;
}

}  // namespace vornelic::util
