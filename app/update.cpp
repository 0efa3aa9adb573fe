/*
 * Asks the update service for the latest release and reports whether it is newer than the running
 * version. check goes step by step: it fetches the answer, reads its version field and hands both
 * version texts to compare_versions, which parses each into a tuple of numbers and builds the
 * status object. A failure at one step ends the check with a message naming the cause. Nothing is
 * kept between calls.
 */
#include "app/update.h"

#include <charconv>

#include <fmt/format.h>

#include "app/http_client.h"
#include "app/state.h"
#include "core/util/json_strict.h"

namespace vornelic::app::update {
namespace {
constexpr auto kTimeout = std::chrono::seconds(10);

std::optional<std::uint32_t> part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after each digit, so value is at most 4294967295 before this step, and
    // ten times that plus nine still fits in 64 bits however long the text is.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}
}  // namespace

Urls latest_url() {
  std::string base = env_or_default(kUpdatesUrlVariable, kDefaultUpdatesBase);
  return Urls{base + "/v1/latest", base + "/downloads"};
}

std::optional<CalendarVersion> parse_calendar_version(std::string_view text) {
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('.', first + 1);
  // Exactly two dots are accepted: "2026.12" and "2026.12.0.1" both end here. In "2026.12.0" the
  // dots are at 4 and 7, which gives the parts 2026, 12 and 0.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto year = part(text.substr(0, first));
  auto month = part(text.substr(first + 1, second - first - 1));
  auto patch = part(text.substr(second + 1));
  if (!year || !month || !patch) return std::nullopt;
  return CalendarVersion{*year, *month, *patch};
}

Result<Json, std::string> compare_versions(std::string_view current, std::string_view latest,
                                           std::string_view download_url) {
  auto ours = parse_calendar_version(current);
  if (!ours) return fail(fmt::format("not a calendar version: {}", current));
  auto theirs = parse_calendar_version(latest);
  if (!theirs) return fail(fmt::format("not a calendar version: {}", latest));
  Json out = Json::object();
  // Tuples compare year first, then month, then patch, as numbers: 2026.12.0 is newer than
  // 2026.9.5, though as text "12" sorts before "9". An equal or older release counts as up to
  // date.
  if (*theirs > *ours) {
    out["kind"] = "available";
    out["current_version"] = std::string(current);
    out["latest_version"] = std::string(latest);
    out["download_url"] = std::string(download_url);
  } else {
    out["kind"] = "up_to_date";
    out["current_version"] = std::string(current);
  }
  return out;
}

Result<Json, std::string> check(std::string_view current_version) {
  Urls urls = latest_url();
  auto client = HttpClient::create(kTimeout);
  if (!client) return fail("failed to build the HTTP client: " + client.error());
  auto response = client->get(urls.latest);
  if (!response) return fail(fmt::format("could not reach {}: {}", urls.latest, response.error()));
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("{} answered {}", urls.latest, status_text(response->status)));
  auto no_version = [&](std::string_view cause) {
    return fail(fmt::format("{} sent no release version: {}", urls.latest, cause));
  };
  // The answer is outside input: the strict reader bounds its nesting.
  auto parsed = json::parse_strict(response->body);
  if (!parsed) return no_version(parsed.error().display());
  const json::Value& body = *parsed;
  if (!body.is_object()) return no_version("the answer is not a JSON object");
  auto version = body.find("version");
  if (version == body.end()) return no_version("missing field `version`");
  if (!version->is_string()) return no_version("`version` is not a string");
  // The reference points into parsed, which outlives the call; compare_versions copies the texts
  // it puts in its answer.
  return compare_versions(current_version, version->get_ref<const std::string&>(), urls.download);
}

}  // namespace vornelic::app::update
