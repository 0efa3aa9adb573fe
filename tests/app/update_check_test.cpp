/*
 * Tests the update check at two levels: comparing two version texts directly, and asking a release
 * service over HTTP. The HTTP tests run a local server and put its base URL in an environment
 * variable before calling the check, which requests `/v1/latest` below that base. A good answer
 * flows into the same kind of result as the direct comparison, a JSON object with a `kind`, while
 * failures come back as error text. The server must be running, and the variable set, before the
 * check is called.
 */
#include "app/update.h"

#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app::update {
namespace {

using vornelic::testing::HttpAnswer;
using vornelic::testing::HttpServer;
using vornelic::testing::ScopedEnv;

TEST(UpdateCheck, ComparesCalendarVersions) {
  struct Case {
    const char* latest;
    const char* want;  // kind, or the error text
  };
  // Versions compare field by field as numbers: 2026.11.9 is older than 2026.12.0 because 11 is
  // less than 12, whatever the last field says. Leading zeros are accepted, but there must be
  // exactly three numeric fields. 4294967296 is one more than an unsigned 32-bit field can hold,
  // so it is refused.
  const Case cases[] = {
      {"2026.12.0", "up_to_date"},
      {"2026.12.1", "available"},
      {"2027.1.0", "available"},
      {"2027.01.00", "available"},
      {"2026.11.9", "up_to_date"},
      {"2026.12", "not a calendar version: 2026.12"},
      {"2026.12.0-beta", "not a calendar version: 2026.12.0-beta"},
      {"v2027.1.0", "not a calendar version: v2027.1.0"},
      {"4294967296.1.0", "not a calendar version: 4294967296.1.0"},
      {"2026..0", "not a calendar version: 2026..0"},
      {"2026.1.0.1", "not a calendar version: 2026.1.0.1"},
  };
  for (const auto& c : cases) {
    auto status = compare_versions("2026.12.0", c.latest, "https://x/downloads");
    std::string got = status ? (*status)["kind"].get<std::string>() : status.error();
    EXPECT_EQ(got, c.want) << c.latest;
  }
  auto available = compare_versions("2026.12.0", "2027.01.00", "https://x/downloads");
  // Comparing the whole dump fixes the key order as well as the values. The latest version keeps
  // its text as given, 2027.01.00, rather than being rewritten as 2027.1.0.
  EXPECT_EQ(available->dump(),
            R"({"kind":"available","current_version":"2026.12.0","latest_version":"2027.01.00","download_url":"https://x/downloads"})");
  // An up-to-date reply carries neither the latest version nor a download URL, even though a URL
  // was passed in.
  EXPECT_EQ(compare_versions("2026.12.0", "2026.12.0", "d")->dump(),
            R"({"kind":"up_to_date","current_version":"2026.12.0"})");
}

TEST(UpdateCheck, AsksTheServiceAndReportsItsFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // a prefix of the reply or error text; {url} is the latest URL
  };
  // Failures fall into three groups: an HTTP error status, a body without a usable version string,
  // and a version string of the wrong form. The last row nests 100000 arrays and must end in a
  // parser error instead of exhausting the stack.
  const Case cases[] = {
      {200, R"({"version": "2027.1.0", "notes": "x"})", "available"},
      {200, R"({"version": "2026.12.0"})", "up_to_date"},
      {503, "", "{url} answered 503 Service Unavailable"},
      {404, "", "{url} answered 404 Not Found"},
      {200, "{}", "{url} sent no release version: "},
      {200, "not json", "{url} sent no release version: "},
      {200, R"({"version": 2027})", "{url} sent no release version: "},
      {200, R"({"version": "2027.1"})", "not a calendar version: 2027.1"},
      {200, std::string(100000, '[') + std::string(100000, ']'), "{url} sent no release version: recursion limit"},
  };
  for (const auto& c : cases) {
    // A new server for each row starts with an empty request list, which the count at the end of
    // the loop relies on.
    HttpServer server([&](const auto&) { return HttpAnswer{c.status, c.body}; });
    ScopedEnv env(kUpdatesUrlVariable, server.base_url().c_str());
    std::string url = server.base_url() + "/v1/latest";
    std::string want = c.want;
    // The port is known only once the server runs, so the expected text holds the five-character
    // mark {url} until now.
    if (auto p = want.find("{url}"); p != std::string::npos) want.replace(p, 5, url);
    auto status = check("2026.12.0");
    std::string got = status ? (*status)["kind"].get<std::string>() : status.error();
    // Only the start is compared, because some messages go on with the JSON parser's own wording.
    EXPECT_TRUE(got.starts_with(want)) << got << " vs " << want;
    if (status && got == "available") {
      EXPECT_EQ((*status)["download_url"], server.base_url() + "/downloads");
    }
    auto requests = server.requests();
    // Exactly one request per check, so a 503 is not retried. Stopping here on a mismatch also
    // keeps the indexing below within bounds.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/latest");
  }
}

TEST(UpdateCheck, UnreachableServiceNamesTheUrl) {
  std::string base;
  {
    // The server lives only inside this block. Its address outlives it in `base`, which gives a
    // well-formed URL where nothing answers any more.
    HttpServer gone([](const auto&) { return HttpAnswer{}; });
    base = gone.base_url();
  }
  ScopedEnv env(kUpdatesUrlVariable, base.c_str());
  auto status = check("2026.12.0");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("could not reach " + base + "/v1/latest: ")) << status.error();
}

}  // namespace
}  // namespace vornelic::app::update
