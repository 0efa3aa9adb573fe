// Random smart rules over random catalogs: the compiled SQL (through the count and
// page queries, walked page by page) must select exactly the assets that a direct
// evaluation of the rule in memory selects, in the page order. The oracle follows
// SQL's three-valued logic (a NULL favourite or a missing EXIF document makes a
// test unknown, and an unknown group is no match) and LIKE's rules (% and _ as
// wildcards, case folded for ASCII letters only).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/albums/smart_query.h"
#include "core/library/catalog_indexes.h"
#include "core/util/json_strict.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::albums::smart {
namespace {

// One catalog row in memory: store() writes it to the database and holds() judges it, so both
// sides of the comparison start from the same values. An empty optional stands for a NULL column
// or a missing EXIF key.
struct Asset {
  std::string id;
  bool video = false;
  std::string filename;
  // Compared directly with a rule's value_unix_ms, so both are in milliseconds.
  std::optional<std::int64_t> capture;
  std::optional<std::int64_t> favorite;
  std::optional<std::int64_t> rating;
  // Filled independently of each other, so an asset may have one without the other; holds() calls
  // that no location.
  std::optional<double> lat, lon;
  // Not looked at by holds(): each caller drops trashed assets itself before comparing.
  bool deleted = false;
  std::optional<std::string> make, model, lens;  // present only with an EXIF row
  // False means store() writes no exif row, and camera and lens tests are then unknown.
  bool has_exif = false;
  std::vector<std::string> people;
  // Labels written to asset_media_types. The video test reads the flag above instead of this list.
  std::vector<std::string> media_types;
};

// N is SQL's NULL. Callers select an asset on T alone, so F and N both leave it out at the root.
enum class Tri { F, T, N };

// SQLite's LIKE without ESCAPE: % any run, _ one character, ASCII letters fold.
bool like(std::u32string_view pattern, std::u32string_view text) {
  // A used-up pattern matches only used-up text, which anchors the match at the end: "x" does not
  // match "x.jpg".
  if (pattern.empty()) return text.empty();
  if (pattern[0] == U'%') {
    // Tries each length the % can swallow, from nothing up to the whole rest, hence <=. For "%x"
    // on "ax", i = 0 fails on x against a, and i = 1 leaves "x" on "x", which matches.
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (like(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  // Must come after the % branch, since % also matches empty text, and before text[0] is read
  // below.
  if (text.empty()) return false;
  // Characters outside A to Z pass unchanged, so Ä and ä stay different, as they do in SQLite's
  // built-in LIKE.
  auto fold = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; };
  // The wildcard is looked for in the pattern alone; an underscore in the text is an ordinary
  // character.
  if (pattern[0] != U'_' && fold(pattern[0]) != fold(text[0])) return false;
  return like(pattern.substr(1), text.substr(1));
}

// Turns UTF-8 into code points so that _ in like() takes one character and not one byte: "Ä" is
// two bytes but must match a single _. The input has to be well-formed, because the length comes
// from the lead byte and continuation bytes are not checked.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Masks the length bits off the lead byte. For "Ä" (C3 84), n is 2 and the mask is 0xFF >> 3 =
    // 0x1F, giving 3; the next line makes it 3 << 6 | 4 = 0xC4.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Equality is exact and case-sensitive, while the other two go through like() and so fold ASCII
// case. The rule's text is put into the pattern unescaped, so its own % and _ act as wildcards:
// contains "a_b" matches "aXb.heic" as well as "a_b.heic".
Tri text_test(const std::optional<std::string>& value, TextOp op, const std::string& v) {
  if (!value) return Tri::N;
  switch (op) {
    case TextOp::equals: return *value == v ? Tri::T : Tri::F;
    case TextOp::starts_with: return like(decode(v + "%"), decode(*value)) ? Tri::T : Tri::F;
    case TextOp::contains: return like(decode("%" + v + "%"), decode(*value)) ? Tri::T : Tri::F;
  }
  return Tri::F;
}

// The camera text a rule is matched against: make, a space, then model, unless the model already
// begins with the make. "Canon" with "Canon EOS 5D" stays "Canon EOS 5D"; "NIKON CORPORATION" with
// "NIKON Z 6" gives "NIKON CORPORATION NIKON Z 6", because the whole make has to be the prefix.
// With one part missing the other stands alone, and with neither the result is unknown.
std::optional<std::string> make_model(const Asset& a) {
  if (!a.make && !a.model) return std::nullopt;
  if (!a.make) return a.model;
  if (!a.model) return a.make;
  std::string m = *a.model, k = *a.make;
  // Folds copies for the prefix test alone; the text returned keeps its own case.
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  if (lower(m).starts_with(lower(k))) return m;
  return k + " " + m;
}

// Evaluates the rule tree recursively. A group is settled by the first F under and, or the first T
// under or, even when an unknown child came earlier: and(N, F) is F, or(N, T) is T, but and(N, T)
// is N.
Tri holds(const Asset& a, const RuleNode& node) {
  if (const auto* g = std::get_if<Group>(&node.node)) {
    bool any_n = false;
    for (const RuleNode& child : g->children) {
      Tri t = holds(a, child);
      if (g->op == GroupOp::and_ && t == Tri::F) return Tri::F;
      if (g->op == GroupOp::or_ && t == Tri::T) return Tri::T;
      any_n |= t == Tri::N;
    }
    // Reached when no child settled the group. Without unknowns, that means all children were T
    // under and, or all F under or; a group with no children would come out the same way.
    return any_n ? Tri::N : (g->op == GroupOp::and_ ? Tri::T : Tri::F);
  }
  auto b = [](bool v) { return v ? Tri::T : Tri::F; };
  return std::visit(
      [&](const auto& p) -> Tri {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CaptureDate>) {
          // F rather than N cannot change which assets are selected: a group becomes T only
          // through T children, and groups have no negation that would turn F into T.
          if (!a.capture) return Tri::F;
          // Both comparisons are strict, so an asset taken exactly at the rule's time is neither
          // before nor after it.
          return b(p.op == DateOp::before ? *a.capture < p.value_unix_ms : *a.capture > p.value_unix_ms);
        } else if constexpr (std::is_same_v<P, Camera>) {
          // The unknown result comes about in two ways: there is no EXIF row, or there is one
          // without make and model.
          return text_test(a.has_exif ? make_model(a) : std::nullopt, p.op, p.value);
        } else if constexpr (std::is_same_v<P, Lens>) {
          return text_test(a.has_exif ? a.lens : std::nullopt, p.op, p.value);
        } else if constexpr (std::is_same_v<P, Filename>) {
          return text_test(a.filename, p.op, p.value);
        } else if constexpr (std::is_same_v<P, Person>) {
          // The stored people are text, so the rule's id is compared in its text form. An asset
          // with no faces satisfies is_not for any person.
          bool has = std::count(a.people.begin(), a.people.end(), p.person_id.to_string()) > 0;
          return b(p.op == IsOp::is ? has : !has);
        } else if constexpr (std::is_same_v<P, Favorite>) {
          // An unset favourite fails is_not as well as is: is_not asks for a stored 0, not for the
          // absence of a 1.
          if (!a.favorite) return Tri::N;
          return b(*a.favorite == (p.op == IsOp::is ? 1 : 0));
        } else if constexpr (std::is_same_v<P, Rating>) {
          // An unrated asset does not count as rated 0, so even "at least 0" leaves it out.
          if (!a.rating) return Tri::F;
          return b(p.op == RatingOp::equals ? *a.rating == p.value : *a.rating >= p.value);
        } else if constexpr (std::is_same_v<P, HasLocation>) {
          // Both coordinates are needed. An asset with a latitude alone therefore matches is_not,
          // and never comes out unknown.
          bool has = a.lat && a.lon;
          return b(p.op == IsOp::is ? has : !has);
        } else {
          // What remains is the media type test. Video is a property of the asset's kind, so it is
          // answered from the flag and not from the labels.
          if (p.value == MediaType::video) return b(a.video);
          // The enumerator's value is the index of its label in kMediaTypes, so the two must keep
          // the same order.
          const std::string name(kMediaTypes[static_cast<std::size_t>(p.value)]);
          return b(std::count(a.media_types.begin(), a.media_types.end(), name) > 0);
        }
      },
      std::get<Predicate>(node.node));
}

// The page order: dated newest first, then undated; ties and undated by id.
bool page_order(const Asset* x, const Asset* y) {
  if (x->capture.has_value() != y->capture.has_value()) return x->capture.has_value();
  // Past the first test both are dated or both undated, so looking at x alone is enough before
  // reading both times.
  if (x->capture && *x->capture != *y->capture) return *x->capture > *y->capture;
  return x->id < y->id;
}

// Source of random catalogs and rules. Choices are drawn from one engine, so adding, removing or
// reordering a pick() changes everything generated after it. The asset ids come from
// Uuid::new_v4() and not from the engine, so the order among equal capture times is not fixed by
// the seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::vector<Asset> catalog(const std::vector<Uuid>& persons) {
    // From 0 to 40 assets, so an empty catalog is among the cases.
    std::vector<Asset> out(std::uniform_int_distribution<int>(0, 40)(rng_));
    // Names that tell LIKE's rules apart: pairs differing in ASCII case, pairs differing in
    // non-ASCII case, a literal %, and "a_b" beside "aXb", which an unescaped _ cannot
    // distinguish.
    const char* names[] = {"IMG_0001.JPG", "img_0002.jpg", "Ärger.png", "ärger.png", "50% off.jpg",
                           "a_b.heic",     "aXb.heic",     "Фото.jpg",  "фото.jpg",  "x"};
    const char* makes[] = {"Canon", "NIKON CORPORATION", "Apple"};
    // Combined with the makes, these cover models that repeat the make, repeat just part of it, or
    // do not mention it.
    const char* models[] = {"Canon EOS 5D", "NIKON Z 6", "iPhone 12", "EOS R"};
    const char* lenses[] = {"EF 50mm f/1.8", "50mm", "Ä-lens"};
    for (Asset& a : out) {
      a.id = Uuid::new_v4().to_string();
      a.video = pick(4) == 0;
      a.filename = names[pick(std::size(names))];
      // About three in four assets are dated, on six possible times from 0 to 5000. Rules draw
      // their dates from the same six, so the strict bounds are hit exactly.
      if (pick(4)) a.capture = static_cast<std::int64_t>(pick(6)) * 1000;  // ties on purpose
      int fav = pick(5);
      // Draws 0 to 3 give 0, 1, 0, 1 and a 4 leaves the favourite NULL, so about one asset in five
      // is unknown.
      if (fav < 4) a.favorite = fav % 2;
      if (pick(2)) a.rating = pick(6);
      // Separate draws: about a quarter of the assets get both coordinates and about half get just
      // one.
      if (pick(2)) a.lat = 47.5;
      if (pick(2)) a.lon = 19.0;
      a.deleted = pick(8) == 0;
      a.has_exif = pick(3) != 0;
      // Each text is left out on its own draw, so a row can exist and still hold no make, model or
      // lens.
      if (a.has_exif) {
        if (pick(3)) a.make = makes[pick(std::size(makes))];
        if (pick(3)) a.model = models[pick(std::size(models))];
        if (pick(2)) a.lens = lenses[pick(std::size(lenses))];
      }
      for (const Uuid& p : persons)
        if (pick(3) == 0) a.people.push_back(p.to_string());
      // Starts at 1, so the first entry of kMediaTypes is never written as a label.
      for (std::size_t m = 1; m < std::size(kMediaTypes); ++m)
        if (pick(6) == 0) a.media_types.emplace_back(kMediaTypes[m]);
    }
    return out;
  }

  // Builds a random rule. Groups can appear at depths 0, 1 and 2, so the recursion ends with a
  // condition at depth 3 at the latest. The persons list must not be empty, because a person
  // condition picks from it.
  RuleNode node(int depth, const std::vector<Uuid>& persons) {
    if (depth < 3 && pick(3) == 0) {
      Group g;
      g.op = pick(2) ? GroupOp::and_ : GroupOp::or_;
      // One to three children; the count is drawn once, before the first child is built.
      for (int n = 1 + pick(3); n > 0; --n) g.children.push_back(node(depth + 1, persons));
      return RuleNode{std::move(g)};
    }
    // Includes bare wildcards and the empty text. Empty makes starts_with and contains match any
    // value that is present, while equals matches none of the generated ones.
    const char* texts[] = {"IMG", "img", "ä", "Ä", "%", "_", "", "a_b", "Canon", "canon eos", "50mm", "Фото", "фото",
                           "x"};
    auto text = [&] { return std::string(texts[pick(std::size(texts))]); };
    // The casts rely on the enumerators being numbered from 0 without gaps, three for TextOp and
    // two for IsOp. Where the results are used, the braced initializers evaluate left to right,
    // which keeps the order of draws fixed.
    auto text_op = [&] { return static_cast<TextOp>(pick(3)); };
    auto is_op = [&] { return static_cast<IsOp>(pick(2)); };
    switch (pick(9)) {
      case 0: return RuleNode{Predicate{CaptureDate{static_cast<DateOp>(pick(2)), static_cast<std::int64_t>(pick(6)) * 1000}}};
      case 1: return RuleNode{Predicate{Camera{text_op(), text()}}};
      case 2: return RuleNode{Predicate{Lens{text_op(), text()}}};
      case 3: return RuleNode{Predicate{Person{is_op(), persons[pick(persons.size())]}}};
      case 4: return RuleNode{Predicate{Favorite{is_op()}}};
      // Ratings from 0 to 6 against stored ones from 0 to 5, so "at least 6" and "equals 6" match
      // nothing.
      case 5: return RuleNode{Predicate{Rating{static_cast<RatingOp>(pick(2)), static_cast<std::uint32_t>(pick(7))}}};
      case 6: return RuleNode{Predicate{HasLocation{is_op()}}};
      case 7: return RuleNode{Predicate{Filename{text_op(), text()}}};
      default: return RuleNode{Predicate{MediaTypeIs{static_cast<MediaType>(pick(std::size(kMediaTypes)))}}};
    }
  }

  // A number from 0 to n - 1; n must not be 0. The slight bias of the remainder does not matter
  // for such small ranges.
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::mt19937 rng_;
};

// Writes the catalog row by row. The asset goes in first because its exif, faces and label rows
// name its id.
void store(library::db::Pool& pool, const std::vector<Asset>& assets) {
  // Turns any optional field into a text argument, with an empty one becoming NULL. Strings pass
  // unchanged, and if constexpr keeps numbers out of that branch, where they would not compile.
  auto opt = [](const auto& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
    else return fmt::format("{}", *v);
  };
  for (const Asset& a : assets) {
    testing::exec_sql(pool,
                      "INSERT INTO assets (id, kind, original_path, original_hash, filename, capture_time, "
                      "imported_at, deleted_at, favorite, rating, latitude, longitude) VALUES (?1, ?2, ?3, "
                      "randomblob(32), ?3, ?4, 0, ?5, ?6, ?7, ?8, ?9)",
                      {a.id, a.video ? "video" : "photo", a.filename, opt(a.capture),
                       a.deleted ? std::optional<std::string>("1") : std::nullopt, opt(a.favorite), opt(a.rating),
                       opt(a.lat), opt(a.lon)});
    if (a.has_exif) {
      // The keys are flat names containing a dot, not nested objects.
      json::Value doc = json::Value::object();
      if (a.make) doc["Primary.Make"] = *a.make;
      if (a.model) doc["Primary.Model"] = *a.model;
      if (a.lens) doc["Primary.LensModel"] = *a.lens;
      // A key no rule here asks about, so the document is never empty even when make, model and
      // lens are all missing.
      doc["Primary.Orientation"] = "top, left";
      testing::exec_sql(pool, "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)", {a.id, doc.dump()});
    }
    for (const std::string& p : a.people)
      testing::exec_sql(pool, "INSERT INTO faces (id, asset_id, person_id) VALUES (?1, ?2, ?3)",
                        {Uuid::new_v4().to_string(), a.id, p});
    for (const std::string& m : a.media_types)
      testing::exec_sql(pool, "INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)", {a.id, m});
  }
}

// The ids of every page of the rule, `limit` rows at a time, following cursors.
std::vector<std::string> all_pages(testing::TestCatalog& cat, const SmartRule& rule, std::uint32_t limit) {
  std::vector<std::string> got;
  std::optional<std::string> cursor;
  // Bounds the walk in case a cursor leads back to rows already seen. At one row a page, 1000
  // pages still cover the largest catalog used here, 400 assets.
  for (int guard = 0; guard < 1000; ++guard) {
    auto p = page(*cat.pool, cat.root(), rule, cursor, limit);
    // A non-fatal check with a break, since gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(p) << p.error().display();
    if (!p) break;
    for (const auto& row : p->rows) got.push_back(row.id.to_string());
    // A full page carries a cursor even when it happens to be the last. Four rows at a limit of 2
    // are read as pages of 2, 2 and 0; a short or empty page ends the walk.
    EXPECT_EQ(p->next_cursor.has_value(), p->rows.size() == limit);
    if (!p->next_cursor) break;
    cursor = p->next_cursor;
  }
  return got;
}

// Rules that require a media type read the assets of that type when they are
// few (or none) and walk the library when they are many; both give the rule's
// rows in page order, through ties, undated and trashed assets.
TEST(SmartRuleOracle, RulesThatRequireAMediaType) {
  testing::TestCatalog cat;
  // Runs before store(), so the derived rows come from the triggers as the labels arrive.
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  std::mt19937 rng(2114);
  std::vector<Asset> assets;
  for (int i = 0; i < 400; ++i) {
    Asset a;
    a.id = Uuid::new_v4().to_string();
    a.filename = "f" + std::to_string(i) + ".jpg";
    // About nine in ten assets are dated, on 20 times, so some 18 share each time and small pages
    // have to break inside ties.
    if (rng() % 10) a.capture = static_cast<std::int64_t>(rng() % 20) * 1000;  // ties
    a.favorite = static_cast<std::int64_t>(rng() % 2);
    a.deleted = rng() % 9 == 0;
    if (rng() % 4) a.media_types.emplace_back("selfie");  // most of the library
    if (rng() % 50 == 0) a.media_types.emplace_back("panorama");  // a few
    assets.push_back(std::move(a));
  }
  store(*cat.pool, assets);
  // In order: a rare label, one no asset has, a common one, a rare one required together with a
  // favourite test, and two labels required at once. The last is an or, which does not require the
  // label, since a favourite without it matches too.
  const char* rules[] = {
      R"({"kind":"predicate","field":"media_type","value":"panorama"})",
      R"({"kind":"predicate","field":"media_type","value":"slo_mo"})",
      R"({"kind":"predicate","field":"media_type","value":"selfie"})",
      R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"favorite","op":"is"},)"
      R"({"kind":"predicate","field":"media_type","value":"panorama"}]})",
      R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"favorite","op":"is_not"},)"
      R"({"kind":"predicate","field":"media_type","value":"selfie"},)"
      R"({"kind":"predicate","field":"media_type","value":"panorama"}]})",
      R"({"kind":"group","op":"or","children":[{"kind":"predicate","field":"favorite","op":"is"},)"
      R"({"kind":"predicate","field":"media_type","value":"panorama"}]})",
  };
  for (const char* text : rules) {
    SCOPED_TRACE(text);
    auto root = json::parse_strict(std::string(R"({"version":1,"root":)") + text + "}");
    ASSERT_TRUE(root);
    auto rule = read_rule(*root);
    ASSERT_TRUE(rule) << rule.error();
    std::vector<const Asset*> expected;
    // Trashed assets are dropped here because the rule itself says nothing about them.
    for (const Asset& a : assets)
      if (!a.deleted && holds(a, rule->root) == Tri::T) expected.push_back(&a);
    std::sort(expected.begin(), expected.end(), page_order);
    std::vector<std::string> want;
    for (const Asset* a : expected) want.push_back(a->id);
    auto n = count(*cat.pool, *rule);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, static_cast<std::int64_t>(want.size()));
    // A limit of 1 puts a cursor on every row; 200 takes the rare type in a single page, while the
    // common type, with about 267 live assets, still needs more than one.
    for (std::uint32_t limit : {1u, 2u, 7u, 200u}) EXPECT_EQ(all_pages(cat, *rule, limit), want) << limit;
  }
}

// The widest and the longest rules the reader takes run as queries: wide
// groups and long texts stay within the database's own limits
// (past them it answered "Expression tree is too large" and "LIKE or GLOB
// pattern too complex"), and one node or byte more is the reader's refusal.
TEST(SmartRuleOracle, TheLargestRulesTheReaderTakesRun) {
  testing::TestCatalog cat;
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  const std::string text(kMaxRuleTextBytes, '%');
  // Alternates two texts of the greatest length: nothing but %, and a run of _ ending in x. The
  // doubled braces are fmt's way of writing literal ones.
  auto camera = [&](std::size_t i) {
    return fmt::format(R"({{"kind":"predicate","field":"camera","op":"contains","value":"{}"}})",
                       i % 2 ? text : std::string(kMaxRuleTextBytes - 1, '_') + "x");
  };
  // Gives a rule of children + 1 nodes, because the enclosing group counts as well. With the limit
  // of 256, 255 conditions are the most that fit.
  auto wide = [&](std::size_t children) {
    std::string out = R"({"version":1,"root":{"kind":"group","op":"or","children":[)";
    for (std::size_t i = 0; i < children; ++i) out += (i ? "," : "") + camera(i);
    return out + "]}}";
  };
  {
    auto value = json::parse_strict(wide(kMaxRuleNodes - 1));
    ASSERT_TRUE(value);
    auto rule = read_rule(*value);
    ASSERT_TRUE(rule) << rule.error();
    auto n = count(*cat.pool, *rule);
    ASSERT_TRUE(n) << n.error().display();
    // The catalog is empty, so the count has to be 0; what is being checked is that the statement
    // prepares and runs.
    EXPECT_EQ(*n, 0);
  }
  struct Case {
    std::string text;
    std::string message;
  } refused[] = {
      {wide(kMaxRuleNodes), "smart rule has more than 256 conditions and groups"},
      {wide(1000), "smart rule has more than 256 conditions and groups"},
      {R"({"version":1,"root":{"kind":"predicate","field":"lens","op":"equals","value":")" +
           std::string(kMaxRuleTextBytes + 1, 'x') + R"("}})",
       "smart rule text longer than 1024 bytes"},
      {R"({"version":1,"root":{"kind":"predicate","field":"filename","op":"contains","value":")" +
           std::string(50'000, '%') + R"("}})",
       "smart rule text longer than 1024 bytes"},
  };
  // The JSON itself has to parse, so that the refusal and its message come from read_rule().
  for (const Case& c : refused) {
    auto value = json::parse_strict(c.text);
    ASSERT_TRUE(value);
    auto rule = read_rule(*value);
    ASSERT_FALSE(rule);
    EXPECT_EQ(rule.error(), c.message);
  }
}

// The deepest rule the reader takes runs as a query too: a condition before the
// nested group at every level, ops alternating, each kind of condition
// innermost. Past the database's parser stack it answered "parser stack
// overflow" (at about 30 such levels).
TEST(SmartRuleOracle, TheDeepestRulesTheReaderTakesRun) {
  testing::TestCatalog cat;
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  // One condition of each kind, as each compiles to SQL of its own and may nest differently.
  const std::string innermost[] = {
      R"({"kind":"predicate","field":"capture_date","op":"before","value_unix_ms":5})",
      R"({"kind":"predicate","field":"camera","op":"contains","value":"x"})",
      R"({"kind":"predicate","field":"lens","op":"starts_with","value":"x"})",
      R"({"kind":"predicate","field":"person","op":"is_not","person_id":")" + Uuid::new_v4().to_string() + R"("})",
      R"({"kind":"predicate","field":"favorite","op":"is"})",
      R"({"kind":"predicate","field":"rating","op":"at_least","value":4})",
      R"({"kind":"predicate","field":"has_location","op":"is_not"})",
      R"({"kind":"predicate","field":"filename","op":"equals","value":"x"})",
      R"({"kind":"predicate","field":"media_type","value":"panorama"})",
  };
  // Ends in a comma because another child always follows it in the same array.
  const std::string sibling = R"({"kind":"predicate","field":"capture_date","op":"after","value_unix_ms":5},)";
  // Builds levels - 1 groups around the innermost condition, which is itself the last level. For 3
  // levels: an and group holding the sibling and an or group, which holds the sibling and the
  // inner condition.
  auto nested = [&](std::size_t levels, const std::string& inner) {
    std::string open, close;
    for (std::size_t i = 1; i < levels; ++i) {
      open += fmt::format(R"({{"kind":"group","op":"{}","children":[)", i % 2 ? "and" : "or") + sibling;
      close += "]}";
    }
    return R"({"version":1,"root":)" + open + inner + close + "}";
  };
  for (const std::string& inner : innermost) {
    SCOPED_TRACE(inner);
    auto value = json::parse_strict(nested(kMaxRuleDepth, inner));
    ASSERT_TRUE(value);
    auto rule = read_rule(*value);
    ASSERT_TRUE(rule) << rule.error();
    auto n = count(*cat.pool, *rule);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 0);
    EXPECT_TRUE(all_pages(cat, *rule, 5).empty());

    // Each rule level adds an object and an array to the JSON nesting. The parser's limit is
    // raised so that read_rule(), not the parser, refuses the extra level.
    json::ParseOptions deep_json{.max_depth = 1000};
    auto deeper = json::parse_strict(nested(kMaxRuleDepth + 1, inner), deep_json);
    ASSERT_TRUE(deeper);
    auto refused = read_rule(*deeper);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("smart rule nested deeper than {} levels", kMaxRuleDepth));
  }
}

TEST(SmartRuleOracle, CompiledRulesSelectWhatTheRuleSays) {
  // One generator serves all the rounds, so what a round gets depends on the draws of those before
  // it.
  Generator gen(10'106);
  int non_trivial = 0;
  for (int round = 0; round < 12; ++round) {
    testing::TestCatalog cat;
    const std::vector<Uuid> persons = {Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
    const std::vector<Asset> assets = gen.catalog(persons);
    // The derived tables kept by their triggers as the rows arrive, or (every
    // third round) made from the rows already there by the open.
    if (round % 3 != 0) ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
    store(*cat.pool, assets);
    if (round % 3 == 0) ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
    // Half the rounds with the indexes of an opened library, so that the plans
    // that walk them (partial ones too) are checked as well; the other half
    // without them.
    if (round % 2 == 0) {
      // Has to follow both calls of ensure(), which set the indexes up. Dropping on even rounds
      // while filling late on every third gives all four combinations within 12 rounds: 0 is late
      // and dropped, 1 neither, 2 dropped only, 3 late only.
      for (auto defs : {library::catalog_indexes::definitions(), library::catalog_indexes::smart_definitions()})
        for (const auto& index : defs) testing::exec_sql(*cat.pool, "DROP INDEX " + std::string(index.name));
    }
    for (int r = 0; r < 25; ++r) {
      SmartRule rule{static_cast<std::uint32_t>(gen.pick(2)), gen.node(0, persons)};
      SCOPED_TRACE(write_rule(rule));
      std::vector<const Asset*> expected;
      for (const Asset& a : assets)
        if (!a.deleted && holds(a, rule.root) == Tri::T) expected.push_back(&a);
      std::sort(expected.begin(), expected.end(), page_order);
      // Counts rules that select some assets but not the whole catalog. Trashed assets are in the
      // total, so a rule taking all the live ones still counts when any is trashed.
      non_trivial += !expected.empty() && expected.size() < assets.size();

      auto n = count(*cat.pool, rule);
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, static_cast<std::int64_t>(expected.size()));

      // Walk the pages with a small page size, so that cursors land on ties,
      // between dated and undated rows and on the last row.
      const std::uint32_t limit = 1 + static_cast<std::uint32_t>(gen.pick(5));
      const std::vector<std::string> got = all_pages(cat, rule, limit);
      std::vector<std::string> want;
      for (const Asset* a : expected) want.push_back(a->id);
      EXPECT_EQ(got, want);
    }
  }
  // The generator must give rules that split catalogs, or the test proves little.
  EXPECT_GT(non_trivial, 100);
}

// Camera and lens rules read the texts kept beside each EXIF row: whatever
// writes the row (before the open, an insert, a change, a replacement, a
// removal), a rule selects what the row's own JSON says.
TEST(SmartRuleOracle, CameraAndLensRulesFollowEveryWriteOfTheExifRows) {
  testing::TestCatalog cat;
  std::vector<std::string> ids;
  // Times run 1000, 999, 998, 997. With no ties, the check query below can order by time alone.
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Uuid::new_v4().to_string());
    testing::exec_sql(*cat.pool,
                      "INSERT INTO assets (id, kind, original_path, original_hash, filename, capture_time, imported_at) "
                      "VALUES (?1, 'photo', ?1, randomblob(32), ?1, ?2, 0)",
                      {ids.back(), std::to_string(1000 - i)});
  }
  // A null pointer leaves its key out of the document, which is not the same as an empty text.
  const auto doc = [](const char* make, const char* model, const char* lens) {
    json::Value d = json::Value::object();
    if (make) d["Primary.Make"] = make;
    if (model) d["Primary.Model"] = model;
    if (lens) d["Primary.LensModel"] = lens;
    return d.dump();
  };
  // These two rows are written before ensure(), so their texts have to be derived from existing
  // rows rather than by a trigger.
  testing::exec_sql(*cat.pool, "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)",
                    {ids[0], doc("Canon", "Canon EOS R5", "RF24-105mm")});
  testing::exec_sql(*cat.pool, "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)", {ids[1], doc("NIKON", "Z 6", nullptr)});
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  struct Step {
    const char* what;
    std::string sql;
    std::vector<std::optional<std::string>> args;
  };
  // The steps build on one another and their order matters. For "EOS R5" the matches go from
  // ids[0], to ids[0] and ids[2], to ids[0], ids[1] and ids[2]; the replacement then takes out
  // ids[0]. The removal frees ids[2] so that the last step can move the row of ids[1] onto it.
  const Step steps[] = {
      {"the rows before the open", "SELECT 1", {}},
      {"an insert", "INSERT INTO exif (asset_id, json) VALUES (?1, ?2)", {ids[2], doc(nullptr, "EOS R5 copy", "50mm")}},
      {"a change", "UPDATE exif SET json = ?2 WHERE asset_id = ?1", {ids[1], doc("Canon", "EOS R5", "RF50mm")}},
      {"a replacement", "INSERT OR REPLACE INTO exif (asset_id, json) VALUES (?1, ?2)", {ids[0], doc("Apple", "iPhone", nullptr)}},
      {"a row without texts", "INSERT INTO exif (asset_id, json) VALUES (?1, '{}')", {ids[3]}},
      {"a removal", "DELETE FROM exif WHERE asset_id = ?1", {ids[2]}},
      {"a move to another asset", "UPDATE exif SET asset_id = ?2 WHERE asset_id = ?1", {ids[1], ids[2]}},
  };
  const std::pair<const char*, const char*> rules[] = {{"camera", "EOS R5"}, {"lens", "50mm"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    testing::exec_sql(*cat.pool, step.sql, step.args);
    for (const auto& [field, value] : rules) {
      SCOPED_TRACE(field);
      // The expected rows come from applying these SQL functions to the row's JSON directly, so a
      // stale derived text shows up as a difference.
      const std::string fn = std::string_view(field) == "camera" ? "exif_make_model" : "exif_lens";
      std::vector<std::string> want;
      for (const auto& row : testing::rows(*cat.pool, "SELECT a.id FROM assets a JOIN exif e ON e.asset_id = a.id WHERE " +
                                                          fn + "(e.json) LIKE '%" + value + "%' ORDER BY a.capture_time DESC"))
        want.push_back(row);
      auto parsed = json::parse_strict(fmt::format(
          R"({{"version":1,"root":{{"kind":"predicate","field":"{}","op":"contains","value":"{}"}}}})", field, value));
      ASSERT_TRUE(parsed);
      auto rule = read_rule(*parsed);
      ASSERT_TRUE(rule) << rule.error();
      EXPECT_EQ(all_pages(cat, *rule, 2), want);
      auto n = count(*cat.pool, *rule);
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, static_cast<std::int64_t>(want.size()));
    }
  }
}

// Media type rules walk the labels beside their assets' capture times: whatever
// writes a label or an asset (before the open, inserts, changes, replacements,
// removals, a label written before its asset), a rule pages and counts what the
// labels and the assets say, in page order.
TEST(SmartRuleOracle, MediaTypeRulesFollowEveryWriteOfTheLabelsAndTheAssets) {
  testing::TestCatalog cat;
  std::vector<std::string> ids;
  // Eight ids for six assets: the last two have no asset until later steps use them.
  for (int i = 0; i < 8; ++i) ids.push_back(Uuid::new_v4().to_string());
  // Two assets share 4000 and two are undated, so both places where the order falls back to ids
  // are covered from the start.
  const std::optional<std::string> times[] = {"5000", "4000", "4000", "3000", std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < std::size(times); ++i)
    testing::exec_sql(*cat.pool,
                      "INSERT INTO assets (id, kind, original_path, original_hash, filename, capture_time, imported_at) "
                      "VALUES (?1, 'photo', ?1, randomblob(32), ?1, ?2, 0)",
                      {ids[i], times[i]});
  const auto label = [&](std::size_t i, const char* type) {
    testing::exec_sql(*cat.pool, "INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, ?2)", {ids[i], type});
  };
  label(0, "selfie");
  label(2, "selfie");
  label(4, "selfie");
  label(1, "screenshot");
  label(3, "screenshot");
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  // One change to the tables. The args are shared by the statements of a step, each using as many
  // as it has placeholders for.
  struct Step {
    const char* what;
    std::vector<std::string> sql;  // run in order on one connection
    std::vector<std::optional<std::string>> args;
    bool foreign_keys_off = false;
  };
  // On a conflict SQLite deletes the old row and inserts the new one, and it fires delete triggers
  // for that only when recursive_triggers is on. An asset rewritten this way is therefore a case
  // apart from an update.
  const std::string insert_asset =
      "INSERT OR REPLACE INTO assets (id, kind, original_path, original_hash, filename, capture_time, imported_at) "
      "VALUES (?1, 'photo', ?1, randomblob(32), ?1, ?2, 0)";
  // Each step starts from the state the previous one left. The last three depend on each other:
  // the labels of ids[6] come before their asset, the asset then moves to ids[7] while the labels
  // keep the old id, and a new asset finally takes that id with another time.
  const Step steps[] = {
      {"the labels before the open", {"SELECT 1"}, {}},
      {"a label added", {"INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, 'selfie')"}, {ids[5]}},
      {"an undated asset given a time", {"UPDATE assets SET capture_time = 9000 WHERE id = ?1"}, {ids[4]}},
      {"a time removed", {"UPDATE assets SET capture_time = NULL WHERE id = ?1"}, {ids[0]}},
      {"a time onto another's", {"UPDATE assets SET capture_time = 4000 WHERE id = ?1"}, {ids[5]}},
      {"a label changed to another type",
       {"UPDATE asset_media_types SET media_type = 'screenshot' WHERE asset_id = ?1 AND media_type = 'selfie'"},
       {ids[2]}},
      {"a label moved to another asset",
       {"UPDATE asset_media_types SET asset_id = ?2 WHERE asset_id = ?1 AND media_type = 'screenshot'"},
       {ids[1], ids[0]}},
      {"a label removed", {"DELETE FROM asset_media_types WHERE asset_id = ?1"}, {ids[3]}},
      {"a label replaced", {"INSERT OR REPLACE INTO asset_media_types (asset_id, media_type) VALUES (?1, 'selfie')"},
       {ids[0]}},
      {"an asset trashed", {"UPDATE assets SET deleted_at = 1 WHERE id = ?1"}, {ids[5]}},
      {"an asset purged", {"DELETE FROM assets WHERE id = ?1"}, {ids[4]}},
      {"an asset written again in place", {insert_asset}, {ids[2], "2000"}},
      {"labels written before their asset",
       {"INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, 'selfie')",
        "INSERT INTO asset_media_types (asset_id, media_type) VALUES (?1, 'screenshot')", insert_asset},
       {ids[6], "8000"},
       true},
      {"an asset's id changed", {"UPDATE assets SET id = ?2 WHERE id = ?1"}, {ids[6], ids[7]}, true},
      {"an asset come back under the id its labels name", {insert_asset}, {ids[6], "100"}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    {
      auto conn = cat.pool->acquire();
      ASSERT_TRUE(conn);
      // The setting belongs to the connection, so the step's statements must run on this same one,
      // and it is switched back on before the connection leaves the scope.
      if (step.foreign_keys_off) ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys = OFF"));
      for (const std::string& sql : step.sql) {
        auto st = (*conn)->prepare(sql);
        ASSERT_TRUE(st) << st.error().message;
        // Binds the leading arguments and stops at the first placeholder the statement lacks. With
        // {ids[6], "8000"} a label insert names only ?1 and takes the id, while the asset insert
        // takes both.
        for (std::size_t i = 0; i < step.args.size() && sql.find("?" + std::to_string(i + 1)) != std::string::npos; ++i)
          if (step.args[i]) st->bind(static_cast<int>(i + 1), *step.args[i]); else st->bind_null(static_cast<int>(i + 1));
        auto r = st->run();
        ASSERT_TRUE(r) << r.error().message;
      }
      if (step.foreign_keys_off) ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys = ON"));
    }
    // The derived rows are the labels, each with its asset's time.
    EXPECT_EQ(testing::rows(*cat.pool, "SELECT asset_id || media_type FROM smart_media_types ORDER BY 1"),
              testing::rows(*cat.pool, "SELECT asset_id || media_type FROM asset_media_types ORDER BY 1"));
    // IS NOT treats two NULLs as equal, so undated pairs are not counted, whereas a NULL against a
    // time is. Labels without an asset drop out of the join and are covered by the comparison
    // above.
    EXPECT_EQ(testing::query_int(*cat.pool, "SELECT COUNT(*) FROM smart_media_types d JOIN assets a ON a.id = d.asset_id "
                                            "WHERE d.capture_time IS NOT a.capture_time"),
              0);
    for (const char* type : {"selfie", "screenshot"}) {
      SCOPED_TRACE(type);
      std::vector<std::string> want;
      // The expected page is read from the base tables and not the derived one. Ordering first by
      // "IS NULL", which is 0 for dated rows, puts the undated ones last.
      for (const auto& row : testing::rows(*cat.pool, fmt::format("SELECT a.id FROM assets a JOIN asset_media_types m ON "
                                                                  "m.asset_id = a.id WHERE a.deleted_at IS NULL AND "
                                                                  "m.media_type = '{}' ORDER BY a.capture_time IS NULL, "
                                                                  "a.capture_time DESC, a.id",
                                                                  type)))
        want.push_back(row);
      auto parsed = json::parse_strict(
          fmt::format(R"({{"version":1,"root":{{"kind":"predicate","field":"media_type","value":"{}"}}}})", type));
      ASSERT_TRUE(parsed);
      auto rule = read_rule(*parsed);
      ASSERT_TRUE(rule) << rule.error();
      for (std::uint32_t limit : {1u, 2u, 200u}) EXPECT_EQ(all_pages(cat, *rule, limit), want) << limit;
      auto n = count(*cat.pool, *rule);
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, static_cast<std::int64_t>(want.size()));
    }
  }
}

// A page of a rule on the asset's own columns is read from an index alone, in
// page order; one that requires a rating walks the rated assets only, and one
// that requires a rating and a location only those that have both.
TEST(SmartRulePlans, PagesReadTheirRowsFromAnIndex) {
  testing::TestCatalog cat;
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  struct Case {
    const char* rule;
    const char* index;
  };
  // The space after the first two names matters: without it "idx_smart_rated" would also be found
  // in a plan that uses idx_smart_rated_located.
  const Case cases[] = {
      {R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"rating","op":"at_least","value":3},)"
       R"({"kind":"predicate","field":"has_location","op":"is"}]})",
       "COVERING INDEX idx_smart_rated_located "},
      {R"({"kind":"group","op":"and","children":[{"kind":"predicate","field":"rating","op":"at_least","value":3},)"
       R"({"kind":"predicate","field":"favorite","op":"is"}]})",
       "COVERING INDEX idx_smart_rated "},
      {R"({"kind":"predicate","field":"has_location","op":"is_not"})", "COVERING INDEX idx_smart_capture_grid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto root = json::parse_strict(std::string(R"({"version":1,"root":)") + c.rule + "}");
    ASSERT_TRUE(root);
    auto rule = read_rule(*root);
    ASSERT_TRUE(rule) << rule.error();
    auto compiled = compile(*rule);
    ASSERT_TRUE(compiled);
    // The page query around the compiled condition, written out here so that its plan can be asked
    // for. EXPLAIN QUERY PLAN describes the plan without running the query, so an empty catalog is
    // enough.
    std::string sql = "EXPLAIN QUERY PLAN SELECT " + std::string(page::asset_row::kGridColumns) +
                      " FROM assets a LEFT JOIN exif e ON e.asset_id = a.id WHERE a.deleted_at IS NULL AND (" +
                      compiled->condition + ") AND a.capture_time IS NOT NULL ORDER BY a.capture_time DESC, a.id ASC LIMIT 200";
    // Puts a literal 3 in place of each parameter. The replacement holds no question mark, so each
    // search finds the next one still left.
    for (std::size_t i = 0; i < compiled->params.size(); ++i) sql.replace(sql.find('?'), 1, "3");
    std::string plan;
    for (const auto& line : testing::rows(*cat.pool, sql)) plan += line + "\n";
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
    // SQLite names a TEMP B-TREE in the plan when it has to sort; without one, the rows already
    // come from the index in page order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// Read from the assets of a media type, each asset is found by its id, not by
// a range over a capture-time index per typed asset.
TEST(SmartRulePlans, TypedAssetsAreFoundByTheirIds) {
  testing::TestCatalog cat;
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  // The four shapes a page query can take: the dated rows from the start, the rest of a tie after
  // the cursor's id, the times older than the cursor, and the undated rows.
  for (const char* tail : {"\nAND a.capture_time IS NOT NULL ORDER BY a.capture_time DESC, a.id ASC LIMIT 200",
                           "\nAND a.capture_time = 5 AND a.id > 'x' ORDER BY a.id ASC LIMIT 200",
                           "\nAND a.capture_time IS NOT NULL AND a.capture_time < 5 ORDER BY a.capture_time DESC, a.id ASC LIMIT 2",
                           "\nAND a.capture_time IS NULL ORDER BY a.id ASC LIMIT 200"}) {
    SCOPED_TRACE(tail);
    std::string sql = "EXPLAIN QUERY PLAN SELECT " + std::string(page::asset_row::kGridColumns) +
                      std::string(kTypedFrom) +
                      "WHERE a.deleted_at IS NULL AND (EXISTS(SELECT 1 FROM asset_media_types m WHERE m.asset_id = "
                      "a.id AND m.media_type = 'panorama'))" +
                      std::string(kTypedBy) + tail;
    // 17 is the length of the text being replaced. The text has to occur in kTypedBy or kTypedFrom
    // exactly as spelled here, since replace() throws when find() returns npos.
    sql.replace(sql.find("dm.media_type = ?"), 17, "dm.media_type = 'panorama'");
    std::string plan;
    for (const auto& line : testing::rows(*cat.pool, sql)) plan += line + "\n";
    // The parenthesis is left open because the plan may list further columns after media_type.
    EXPECT_NE(plan.find("SEARCH dm USING COVERING INDEX idx_asset_media_types_type (media_type=?"), std::string::npos)
        << plan;
    // The automatic index SQLite makes for a key declared on the table; it gives one seek by id
    // for each typed asset.
    EXPECT_NE(plan.find("SEARCH a USING INDEX sqlite_autoindex_assets_1 (id=?)"), std::string::npos) << plan;
  }
}

// A page of a rule that requires a media type walks that type's labels in page
// order and stops at the page's end, instead of sorting all of them.
TEST(SmartRulePlans, TypedPagesWalkTheirTypeInPageOrder) {
  testing::TestCatalog cat;
  ASSERT_TRUE(library::catalog_indexes::ensure(*cat.pool));
  // The same four shapes, but filtered and ordered by the label row's own time and asset id. That
  // lets one index on the labels supply both the filter and the order.
  for (const char* tail : {"\nAND dm.capture_time IS NOT NULL ORDER BY dm.capture_time DESC, dm.asset_id ASC LIMIT 200",
                           "\nAND dm.capture_time = 5 AND dm.asset_id > 'x' ORDER BY dm.asset_id ASC LIMIT 200",
                           "\nAND dm.capture_time IS NOT NULL AND dm.capture_time < 5 ORDER BY dm.capture_time DESC, "
                           "dm.asset_id ASC LIMIT 2",
                           "\nAND dm.capture_time IS NULL ORDER BY dm.asset_id ASC LIMIT 200"}) {
    SCOPED_TRACE(tail);
    std::string sql = "EXPLAIN QUERY PLAN SELECT " + std::string(page::asset_row::kGridColumns) +
                      std::string(kTypedPageFrom) +
                      "WHERE a.deleted_at IS NULL AND (EXISTS(SELECT 1 FROM asset_media_types m WHERE m.asset_id = "
                      "a.id AND m.media_type = 'selfie'))" +
                      std::string(kTypedBy) + tail;
    sql.replace(sql.find("dm.media_type = ?"), 17, "dm.media_type = 'selfie'");
    std::string plan;
    for (const auto& line : testing::rows(*cat.pool, sql)) plan += line + "\n";
    EXPECT_NE(plan.find("SEARCH dm USING COVERING INDEX smart_media_types_time (media_type=?"), std::string::npos) << plan;
    EXPECT_NE(plan.find("SEARCH a USING INDEX sqlite_autoindex_assets_1 (id=?)"), std::string::npos) << plan;
    // No sort step is allowed here, unlike in the previous test, because a page can stop early
    // only if its rows arrive in order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace vornelic::albums::smart
