// Smart pages and counts, the search box and the tag list through the
// dispatcher, on a library made by library_create in a temp home.
#include <gtest/gtest.h>

#include <string>

#include "app/bridge_message.h"
#include "core/library/library.h"
#include "core/search/fts_writer.h"
#include "core/search/query.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"

namespace vornelic::app {
namespace {

// A string value comes back as its bare characters, without JSON quotes, so an error reply
// compares directly with a plain literal. Other values are dumped, which keeps failure output
// readable where get<std::string>() would throw.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

constexpr const char* kFavorites = R"({"version":1,"root":{"kind":"predicate","field":"favorite","op":"is"}})";

// All three arguments are spliced in as raw JSON text, so the default "null" becomes a JSON null
// and a string cursor must bring its own quotes. The count command is also called with this, and
// tolerates the extra cursor and limit keys.
std::string page_args(const std::string& rule, const std::string& cursor = "null", const std::string& limit = "null") {
  return R"({"rule":)" + rule + R"(,"cursor":)" + cursor + R"(,"limit":)" + limit + "}";
}

// A smart album of 100 camera conditions with 1,000-byte texts: about 110 kB.
std::string big_rule_args() {
  // The 100 conditions and their one group make 101 nodes, below the limit of 256 that
  // HugeAndDeepRulesAreAnsweredCleanly runs into. Only the byte limit is left to refuse this rule.
  std::string children;
  for (int i = 0; i < 100; ++i)
    children += std::string(i ? "," : "") + R"({"kind":"predicate","field":"camera","op":"equals","value":")" +
                std::string(1'000, 'c') + "\"}";
  return R"({"name":"big","rule":{"version":1,"root":{"kind":"group","op":"or","children":[)" + children + "]}}}";
}

// The harness opens no library, so each reply tells which check came first. A bad argument has to
// produce its own message; a command that looked for the library first would answer every row with
// "no library is currently open".
TEST(SearchCommands, ArgumentsAreReadFirstEvenWithoutALibrary) {
  testing::HomeHarness h;
  struct Case {
    const char* name;
    std::string args;
    std::string reply;
  };
  // The last five rows call the same commands with arguments that read well and therefore get as
  // far as the library check. Replies are compared whole, so rewording a message means changing it
  // here too.
  const Case cases[] = {
      {"albums_smart_count", "{}", "invalid args `rule` for command `albums_smart_count`: command albums_smart_count "
                                   "missing required key rule"},
      {"albums_smart_count", R"({"rule":{"version":1}})",
       "invalid args `rule` for command `albums_smart_count`: missing field `root`"},
      {"albums_smart_page", page_args(kFavorites, "null", "-1"),
       "invalid args `limit` for command `albums_smart_page`: invalid value: integer `-1`, expected u32"},
      {"albums_smart_page", page_args(R"({"version":1,"root":{"kind":"predicate","field":"favorite","op":"IS"}})"),
       "invalid args `rule` for command `albums_smart_page`: unknown variant `IS`, expected `is` or `is_not`"},
      {"albums_create_smart", R"({"name":"x","rule":{"version":1,"root":[]}})",
       "invalid args `rule` for command `albums_create_smart`: invalid type: sequence, expected internally tagged enum "
       "RuleNode"},
      // Within the reader's count of conditions, past the size a stored rule may have.
      {"albums_create_smart", big_rule_args(),
       "invalid args `rule` for command `albums_create_smart`: smart rule longer than 65536 bytes"},
      {"albums_search_query", R"({"query":5})",
       "invalid args `query` for command `albums_search_query`: invalid type: integer `5`, expected a string"},
      {"albums_search_tags", R"({"labels":"dog"})",
       "invalid args `labels` for command `albums_search_tags`: invalid type: string \"dog\", expected a sequence"},
      {"tags_library_list", R"({"locale":"en"})",
       "invalid args `selected` for command `tags_library_list`: command tags_library_list missing required key "
       "selected"},
      {"albums_smart_count", page_args(kFavorites), "no library is currently open"},
      {"albums_smart_page", page_args(kFavorites), "no library is currently open"},
      {"albums_search_query", R"({"query":""})", "no library is currently open"},
      {"albums_search_tags", R"({"labels":[]})", "no library is currently open"},
      {"tags_library_list", R"({"locale":"en","selected":[]})", "no library is currently open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto reply = h.call(c.name, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), c.reply);
  }
}

// The harness base is built before this constructor body runs, so `dir`, `state` and `call` are
// ready for use in it. `lib` is the library the commands themselves work on, which lets a test
// prepare rows with SQL and then read them through the dispatcher. A constructor cannot use ASSERT
// macros, hence the ASSERT_TRUE(h.lib) at the start of each test.
struct Library : testing::HomeHarness {
  std::shared_ptr<library::Library> lib;
  Library() {
    state.set_device(vornelic::testing::make_device(dir / "local").context);
    EXPECT_TRUE(call("library_create", R"({"path": null})").ok);
    lib = state.library();
  }
  // Adds one photo in two steps: the asset row by SQL, then its filename into the search index
  // through write_row. `id` must be a well-formed UUID because the parse result is dereferenced
  // unchecked. Leaving out `capture` makes the asset undated, and giving `deleted` puts it in the
  // trash.
  std::string add(const std::string& id, const std::string& filename, std::optional<std::int64_t> capture, int favorite,
                  std::optional<std::string> deleted = {}) {
    // The filename doubles as the original path, and randomblob gives each asset a content hash of
    // its own, so rows added by one test do not pass for copies of the same file.
    vornelic::testing::exec_sql(
        *lib->pool,
        "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, capture_time, favorite, "
        "deleted_at) VALUES (?1, 'photo', ?2, randomblob(32), ?2, 0, ?3, ?4, ?5)",
        {id, filename, capture ? std::optional(std::to_string(*capture)) : std::nullopt, std::to_string(favorite),
         deleted});
    auto conn = lib->pool->acquire();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(search::fts_writer::write_row(**conn, *Uuid::parse(id), {.filename = filename}));
    return id;
  }
};

// Keeps the order of the reply, so comparing the result also checks the sorting. A reply without
// `rows`, such as an error string, makes at() throw instead of passing for an empty page.
std::vector<std::string> row_ids(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& row : r.value.at("rows")) out.push_back(row.at("id").get<std::string>());
  return out;
}

// Of the six assets, a to d are live favorites, e is not a favorite and f is a favorite in the
// trash, so both the count and the pages must come to four. Dates tie or are absent on purpose, to
// make the order depend on the id.
TEST(SearchCommands, SmartPagesAndCounts) {
  Library h;
  ASSERT_TRUE(h.lib);
  const std::string a = h.add("00000000-0000-4000-8000-00000000000a", "a.jpg", 3000, 1);
  const std::string b = h.add("00000000-0000-4000-8000-00000000000b", "b.jpg", 3000, 1);
  const std::string c = h.add("00000000-0000-4000-8000-00000000000c", "c.jpg", std::nullopt, 1);
  const std::string d = h.add("00000000-0000-4000-8000-00000000000d", "d.jpg", std::nullopt, 1);
  h.add("00000000-0000-4000-8000-00000000000e", "e.jpg", 5000, 0);
  h.add("00000000-0000-4000-8000-00000000000f", "f.jpg", 6000, 1, "77");  // in the trash
  // A missing original does not take an asset out of the album: b still counts towards the four
  // and is only flagged in its row.
  vornelic::testing::exec_sql(*h.lib->pool, "UPDATE assets SET missing_since = 1 WHERE id = ?1", {b});

  auto count = h.call("albums_smart_count", page_args(kFavorites));
  ASSERT_TRUE(count.ok) << text_of(count);
  EXPECT_EQ(count.value, 4);

  // Two at a time: the tie at 3000, then the undated pair by id, then nothing.
  std::vector<std::string> walked;
  std::string cursor = "null";
  std::vector<bool> full;
  // The first page gives a and b, the second c and d, both with a cursor because they are full;
  // the third is empty, has a null cursor and ends the loop. The bound of four keeps a cursor that
  // never turns null from looping forever.
  for (int i = 0; i < 4; ++i) {
    auto p = h.call("albums_smart_page", page_args(kFavorites, cursor, "2"));
    ASSERT_TRUE(p.ok) << text_of(p);
    for (const auto& id : row_ids(p)) walked.push_back(id);
    full.push_back(!p.value.at("next_cursor").is_null());
    if (p.value.at("next_cursor").is_null()) break;
    // The cursor goes back exactly as received. dump() keeps it as JSON text, which page_args
    // needs since it adds no quotes.
    cursor = p.value.at("next_cursor").dump();
  }
  EXPECT_EQ(walked, (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(full, (std::vector<bool>{true, true, false}));  // a full last page, then an empty one

  // With no limit given, the four rows do not fill the page, so the cursor is null at once, unlike
  // after the full pages above.
  auto first = h.call("albums_smart_page", page_args(kFavorites));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value.at("rows").size(), 4u);
  EXPECT_EQ(first.value.at("rows")[1].at("missing"), true);
  EXPECT_TRUE(first.value.at("next_cursor").is_null());
  // A limit of 0 is answered with one row, neither an empty page nor an error, while 5000 is
  // accepted and gives all four matches.
  auto one = h.call("albums_smart_page", page_args(kFavorites, "null", "0"));
  EXPECT_EQ(one.value.at("rows").size(), 1u);
  auto capped = h.call("albums_smart_page", page_args(kFavorites, "null", "5000"));
  EXPECT_EQ(capped.value.at("rows").size(), 4u);

  const std::string empty_group = R"({"version":1,"root":{"kind":"group","op":"and","children":[]}})";
  const std::string v2 = R"({"version":2,"root":{"kind":"predicate","field":"favorite","op":"is"}})";
  struct Case {
    const char* name;
    std::string args;
    std::string reply;
  };
  // These rules have the right shape, so they pass the argument reader and fail only when
  // compiled, with a different prefix from "invalid args". The third row has both a bad rule and a
  // bad cursor and reports the rule, which fixes the order: compile first, then read the cursor.
  const Case failures[] = {
      {"albums_smart_count", page_args(empty_group), "rule compile failed: empty group not allowed in smart rule"},
      {"albums_smart_count", page_args(v2), "rule compile failed: unsupported schema version 2"},
      {"albums_smart_page", page_args(empty_group, "\"\""), "rule compile failed: empty group not allowed in smart rule"},
      {"albums_smart_page", page_args(kFavorites, "\"\""), "library error: io error at : malformed page cursor"},
  };
  for (const Case& f : failures) {
    SCOPED_TRACE(f.args);
    auto reply = h.call(f.name, f.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), f.reply);
  }
}

// A list far longer than SQLite takes in one statement, and a rule at the deepest
// nesting an IPC message can carry, are answered with a reply, never a crash.
TEST(SearchCommands, HugeAndDeepRulesAreAnsweredCleanly) {
  Library h;
  ASSERT_TRUE(h.lib);
  std::string children;
  // At 40,000 conditions the list is far past the limit of 256, and the reply must name that limit
  // rather than pass on a database error.
  for (int i = 0; i < 40'000; ++i)
    children += std::string(i ? "," : "") + R"({"kind":"predicate","field":"filename","op":"equals","value":"x"})";
  auto huge = h.call("albums_smart_count",
                     R"({"rule":{"version":1,"root":{"kind":"group","op":"or","children":[)" + children + "]}}}");
  EXPECT_FALSE(huge.ok);
  EXPECT_NE(text_of(huge).find("smart rule has more than 256 conditions and groups"), std::string::npos) << text_of(huge);

  // Through the bridge's reader: the deepest rule it lets through is deeper than
  // the rule reader takes, which says so; one level more is refused by the
  // bridge's reader before any command sees it.
  auto message = [](int levels) {
    // `levels` counts the nodes on the way down, the predicate included: message(1) is the bare
    // predicate and message(3) wraps it in two groups. Each group adds two levels of JSON nesting,
    // its object and its `children` array.
    std::string open, close;
    for (int i = 1; i < levels; ++i) {
      open += R"({"kind":"group","op":"and","children":[)";
      close += "]}";
    }
    return R"({"cmd":"albums_smart_count","args":{"rule":{"version":1,"root":)" + open +
           R"({"kind":"predicate","field":"favorite","op":"is"})" + close + "}}}";
  };
  // The bridge's depth limit is measured here, not written down. When the loop stops, `deepest` is
  // the last accepted depth and `deepest + 1` the first refused one.
  int deepest = 1;
  while (bridge::read_command_message(message(deepest + 1))) ++deepest;
  // The rule reader stops at 24 levels, so the bridge has to let deeper messages through, or the
  // last check of this test could not reach the rule reader's own message.
  ASSERT_GT(deepest, 30);
  auto refused = bridge::read_command_message(message(deepest + 1));
  EXPECT_NE(refused.error().find("recursion limit exceeded"), std::string::npos) << refused.error();
  // Text that is not UTF-8 never reaches the rule reader.
  for (const std::string& bad : {std::string("\xff\xfe"), std::string("\\ud800")}) {
    // The first text is two raw bytes that cannot occur in UTF-8. The second is the six-character
    // JSON escape of a lone surrogate, plain ASCII on the wire but without a UTF-8 form once
    // decoded.
    auto refused_text = bridge::read_command_message(
        R"({"cmd":"albums_smart_count","args":{"rule":{"version":1,"root":{"kind":"predicate","field":"filename","op":"equals","value":")" +
        bad + R"("}}}}})");
    EXPECT_FALSE(refused_text) << bad;
  }
  auto read = bridge::read_command_message(message(deepest));
  ASSERT_TRUE(read);
  // The arguments are those the bridge's reader accepted, turned back into text for the harness,
  // so the refusal that follows comes from the command.
  auto reply = h.call("albums_smart_count", read->args.dump());
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(text_of(reply).find("smart rule nested deeper than 24 levels"), std::string::npos) << text_of(reply);
}

TEST(SearchCommands, CreateSmartStoresTheCanonicalRuleUncompiled) {
  Library h;
  ASSERT_TRUE(h.lib);
  // Version 7 and the empty group would both fail to compile, yet creation succeeds because the
  // rule is only read and written back. The stored text has its keys in a fixed order and lacks
  // the unknown key `x`.
  auto created = h.call("albums_create_smart",
                        R"({"name":"Leere Gruppe","rule":{"root":{"children":[],"op":"and","kind":"group","x":1},"version":7}})");
  ASSERT_TRUE(created.ok) << text_of(created);
  EXPECT_EQ(created.value.at("name"), "Leere Gruppe");
  EXPECT_EQ(created.value.at("kind"), "smart");
  EXPECT_EQ(created.value.at("rule_json"), R"({"version":7,"root":{"kind":"group","op":"and","children":[]}})");
  EXPECT_EQ(created.value.at("asset_count"), 0);
  EXPECT_TRUE(created.value.at("cover_asset_id").is_null());
  const std::string id = created.value.at("id").get<std::string>();
  // Asks the table itself, so the test does not rest on the reply alone for the album having been
  // stored.
  EXPECT_EQ(vornelic::testing::query_int(*h.lib->pool, "SELECT COUNT(*) FROM albums WHERE id = ?1 AND kind = 'smart'",
                                         {id}),
            1);
  // The album's name is found by the search box, lowered beyond ASCII.
  auto found = h.call("albums_search_query", R"({"query":"LEERE"})");
  ASSERT_TRUE(found.ok) << text_of(found);
  ASSERT_EQ(found.value.at("albums").size(), 1u);
  EXPECT_EQ(found.value.at("albums")[0].at("kind"), "smart");
  // `rule_json` is a string holding JSON; spliced in without quotes it becomes a rule object
  // again. Counting compiles it, and of its two faults the version is the one reported.
  auto counted = h.call("albums_smart_count", R"({"rule":)" + created.value.at("rule_json").get<std::string>() + "}");
  EXPECT_EQ(text_of(counted), "rule compile failed: unsupported schema version 7");
}

TEST(SearchCommands, SearchAndTags) {
  Library h;
  ASSERT_TRUE(h.lib);
  const std::string a = h.add("00000000-0000-4000-8000-00000000000a", "Sommer am See.jpg", 3000, 0);
  // The query is padded and in lower case, while the filename has "See" as its third word.
  auto hit = h.call("albums_search_query", R"({"query":"  see "})");
  ASSERT_TRUE(hit.ok) << text_of(hit);
  // The photos of a search have the same shape as a smart page, so wrapping them in a Reply lets
  // row_ids read them. Details in `files` are keyed by asset id.
  EXPECT_EQ(row_ids(Reply{true, hit.value.at("photos")}), std::vector<std::string>{a});
  EXPECT_EQ(hit.value.at("files").at(a).at("filename"), "Sommer am See.jpg");
  // A blank query is no error and does not list everything: it gets the full reply shape with
  // empty parts. Comparing the dumped text also fixes the order of the keys. An empty label list
  // must give the very same answer.
  auto none = h.call("albums_search_query", R"({"query":"   "})");
  EXPECT_EQ(none.value.dump(),
            R"({"photos":{"rows":[],"next_cursor":null,"thumbs":{}},"people":[],"places":[],"albums":[],"files":{}})");
  auto tags = h.call("albums_search_tags", R"({"labels":[]})");
  EXPECT_EQ(tags.value.dump(), none.value.dump());

  // A NUL is dropped; a text past the bounds has its own answer, not the
  // database's error or a long wait.
  auto nul = h.call("albums_search_query", R"({"query":"se\u0000e"})");
  ASSERT_TRUE(nul.ok) << text_of(nul);
  EXPECT_EQ(row_ids(Reply{true, nul.value.at("photos")}), std::vector<std::string>{a});
  // Builds n different words, "w0 w1 w2" for n = 3, so the word count would stay the same even if
  // repeats were merged.
  auto words = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
    return out;
  };
  // Each limit is tried at its edge: 32 words pass and 33 fail, though those take only 121 bytes;
  // 1024 bytes pass as a single word. The 60,000 words break both limits and must report the
  // length. Sizes come from the constants but the messages spell out 32 and 1024, so a changed
  // limit needs both updated.
  struct Case {
    std::string query;
    std::string refusal;  // empty: answered
  } cases[] = {
      {words(search::query::kMaxQueryTerms), ""},
      {words(search::query::kMaxQueryTerms + 1), "the search text has more than 32 words"},
      {words(60'000), "the search text is longer than 1024 bytes"},
      {std::string(search::query::kMaxQueryBytes, 'x'), ""},
      {std::string(50'000, '%'), "the search text is longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    auto reply = h.call("albums_search_query", Json{{"query", c.query}}.dump());
    EXPECT_EQ(reply.ok, c.refusal.empty()) << c.query.size() << ": " << text_of(reply);
    if (!c.refusal.empty()) {
      EXPECT_NE(text_of(reply).find(c.refusal), std::string::npos) << text_of(reply);
    }
  }
}

// Labels carried by live assets, named from the vocabulary in the asked locale,
// counted within the selection; labels the vocabulary lacks are left out.
TEST(SearchCommands, TagLibraryListNamesAndCountsLabels) {
  Library h;
  ASSERT_TRUE(h.lib);
  const std::string a = h.add("00000000-0000-4000-8000-00000000000a", "a.jpg", 1, 0);
  const std::string b = h.add("00000000-0000-4000-8000-00000000000b", "b.jpg", 2, 0);
  const std::string c = h.add("00000000-0000-4000-8000-00000000000c", "c.jpg", 3, 0, "9");  // in the trash
  // Only a and b are live, so dog counts 2 although three assets carry it, and beach counts 1.
  // `aquarium` sits on the trashed c alone and must not be listed at all.
  for (const auto& [asset, label] : std::vector<std::pair<std::string, std::string>>{
           {a, "dog"}, {a, "beach"}, {a, "not_a_label"}, {b, "dog"}, {c, "dog"}, {c, "aquarium"}})
    vornelic::testing::exec_sql(*h.lib->pool,
                                "INSERT INTO asset_tags (asset_id, label_id, probability) VALUES (?1, ?2, 0.5)",
                                {asset, label});
  // Uses EXPECT because an ASSERT cannot return from a lambda that has a result.
  auto list = [&](const std::string& args) {
    auto r = h.call("tags_library_list", args);
    EXPECT_TRUE(r.ok) << text_of(r);
    return r.value;
  };
  // The region in "de-AT" does not stand in the way of the German names.
  const Json all = list(R"({"locale":"de-AT","selected":[]})");
  ASSERT_EQ(all.size(), 2u) << all.dump();
  // `names` holds the words of all languages whatever the locale, while `name` follows it. Beach
  // comes before dog although "Strand" sorts after "Hund", so the list is not ordered by the
  // displayed name.
  EXPECT_EQ(all[0].dump(),
            R"({"id":"beach","name":"Strand","names":["Beach","shore","sand","Strand","Sand","Plage","sable","Spiaggia",)"
            R"("sabbia","Tengerpart","strand","Пляж","песок","ビーチ","海辺","浜辺","海滩","沙滩"],"count":1,)"
            R"("theme":"nature","theme_name":"Natur","theme_rank":0})");
  EXPECT_EQ(all[1].at("id"), "dog");
  EXPECT_EQ(all[1].at("name"), "Hund");
  EXPECT_EQ(all[1].at("count"), 2);
  EXPECT_EQ(all[1].at("theme_name"), "Tiere");
  EXPECT_EQ(all[1].at("theme_rank"), 2);
  // A repeated selection counts once; two labels count the assets that carry both.
  EXPECT_EQ(list(R"({"locale":"ja","selected":["dog","dog"]})"), list(R"({"locale":"ja","selected":["dog"]})"));
  EXPECT_EQ(list(R"({"locale":"ja","selected":["dog"]})")[1].at("name"), "犬");
  // Only a carries both labels, so dog falls from 2 to 1. The unknown locale "xx" gets English
  // names.
  const Json both = list(R"({"locale":"xx","selected":["dog","beach"]})");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].at("count"), 1);
  EXPECT_EQ(both[1].at("count"), 1);
  EXPECT_EQ(both[1].at("name"), "Dog");
  // No live asset matches this selection, and the answer is an empty list, not labels with a count
  // of 0.
  EXPECT_EQ(list(R"({"locale":"en","selected":["aquarium"]})"), Json::array());
}

}  // namespace
}  // namespace vornelic::app
