/*
 * Turns the last row of a page into cursor text and reads such text back. Encoding joins the
 * decimal sort value and the id around a bar; decoding splits at the first bar, parses the two
 * sides separately and fails with a message for the side that is wrong. The trash and recents
 * decoders share one routine and differ in their messages, while the page decoder accepts an empty
 * sort value.
 */
#include "core/page/cursor.h"

#include <charconv>

#include "core/page/errors.h"

namespace vornelic::page {

namespace {

// An optional sign, then at least one digit, nothing else, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is stripped here. After a plus
  // the minus is not skipped as well, so "+5" gives 5 while "+-5" fails the digit check.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits are already checked, so what is left to fail here is the range:
  // "9223372036854775808", one above the largest value, gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Messages {
  std::string_view no_bar;
  std::string_view bad_value;
  std::string_view bad_id;
};

// Unlike PageCursor::decode, an empty left side is an error: "|<id>" ends in bad_value because
// parse_i64 rejects empty text.
Result<TimeCursor, library::LibraryError> decode_time(std::string_view text, const Messages& m) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return fail(check_failed(std::string(m.no_bar)));
  auto value = parse_i64(text.substr(0, bar));
  if (!value) return fail(check_failed(std::string(m.bad_value)));
  auto id = Uuid::parse(text.substr(bar + 1));
  if (!id) return fail(check_failed(std::string(m.bad_id)));
  return TimeCursor{*value, *id};
}

}  // namespace

std::string PageCursor::encode(std::optional<std::int64_t> sort_value, const Uuid& id) {
  // The test is for presence, not for zero: 0 is written as "0|<id>", an absent value as "|<id>".
  return (sort_value ? std::to_string(*sort_value) : std::string()) + "|" + id.to_string();
}

Result<PageCursor, library::LibraryError> PageCursor::decode(std::string_view text) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return fail(check_failed("malformed page cursor"));
  PageCursor c;
  const auto value = text.substr(0, bar);
  if (!value.empty()) {
    c.sort_value = parse_i64(value);
    if (!c.sort_value) return fail(check_failed("page cursor capture_time is not an integer"));
  }
  auto id = Uuid::parse(text.substr(bar + 1));
  if (!id) return fail(check_failed("page cursor id is not a UUID"));
  c.id = *id;
  return c;
}

namespace assets_page_deleted {

std::string encode_cursor(std::int64_t sort_value, const Uuid& id) {
  return std::to_string(sort_value) + "|" + id.to_string();
}

Result<TimeCursor, library::LibraryError> decode_cursor(std::string_view text) {
  return decode_time(text, {"malformed deleted page cursor", "deleted cursor deleted_at is not an integer",
                            "deleted cursor id is not a UUID"});
}

}  // namespace assets_page_deleted

namespace assets_page_recents {

Result<TimeCursor, library::LibraryError> decode_cursor(std::string_view text) {
  return decode_time(text, {"malformed recents page cursor", "recents cursor imported_at is not an integer",
                            "recents cursor id is not a UUID"});
}

}  // namespace assets_page_recents
}  // namespace vornelic::page
