// The tag vocabulary and themes: the parsers' rules and failures, the locale
// mapping, the compiled-in data, and the library list's rows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/derived/artifact.h"
#include "core/tags/library_tags.h"
#include "core/tags/themes.h"
#include "core/tags/vocabulary.h"

namespace vornelic::tags {
namespace {

// The id, the prompt and one column for each of eight locales make ten cells; a themes line has
// ten as well, with its labels in place of the prompt. The locale columns stand in the order that
// indexes `names`, so index 5 is ru and index 7 is zh.
const std::string kVocabularyHeader = "id\tprompt\ten\tde\tfr\tit\thu\tru\tja\tzh\n";
const std::string kThemesHeader = "id\ten\tde\tfr\tit\thu\tru\tja\tzh\tlabels\n";

// Builds a whole ten-cell line, so that a test can spoil one cell and leave the rest valid. The
// prompt is derived from the id: "dog" gives "a dog".
std::string row(const std::string& id, const std::string& en = "Name", const std::string& ru = "Имя") {
  return id + "\ta " + id + "\t" + en + "\tde\tfr\tit\thu\t" + ru + "\tja\tzh\n";
}

TEST(TagVocabulary, ParsesLinesCellsAndNames) {
  // The header's line feed is cut off and replaced by CRLF, so Windows line ends must pass in the
  // header as well as in comments. Blank lines and lines of spaces are skipped before and after
  // the data.
  const std::string text = "# comment\r\n\n   \n" + kVocabularyHeader.substr(0, kVocabularyHeader.size() - 1) +
                           "\r\n" + row("dog", " Dog | dogs ||puppy ") + "# another\n" + row("palm_tree2") + "\n";
  auto v = vocabulary::parse_vocabulary(text);
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].id, "dog");
  EXPECT_EQ((*v)[0].prompt, "a dog");
  EXPECT_EQ((*v)[0].names[0], (std::vector<std::string>{"Dog", "dogs", "puppy"}));
  EXPECT_EQ((*v)[0].names[5], std::vector<std::string>{"Имя"});
  EXPECT_EQ((*v)[1].id, "palm_tree2");
  // The ideographic space and the no-break space are trimmed like plain ones, and a part left
  // empty is dropped. The literal is split before "a" because a hex escape would otherwise take
  // that letter as another digit.
  EXPECT_EQ(vocabulary::split_names("\xe3\x80\x80" "a\xc2\xa0|  |b"), (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "Header"},
      {"# only a comment\n", "Header"},
      {"id\tprompt\ten\n", "Header"},
      {kVocabularyHeader + "dog\ta dog\tDog\n", "CellCount { line: 2, expected: 10, found: 3 }"},
      {kVocabularyHeader + row("dog", "Dog", " | "), "MissingName { line: 2, id: \"dog\", locale: \"ru\" }"},
      {kVocabularyHeader + row("Dog"), "Id { line: 2, id: \"Dog\" }"},
      {kVocabularyHeader + row(""), "Id { line: 2, id: \"\" }"},
      {kVocabularyHeader + row("hot-dog"), "Id { line: 2, id: \"hot-dog\" }"},
      {kVocabularyHeader + row("dog") + "\n" + row("dog"), "Id { line: 4, id: \"dog\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = vocabulary::parse_vocabulary(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(TagThemes, ParsesRanksAndRefusesALabelListedTwice) {
  const std::string a = "a\tA\tA\tA\tA\tA\tA\tA\t A \tdog  cat dog\n";
  const std::string b = "b\tB\tB\tB\tB\tB\tB\tB\tB\tfox\n";
  auto t = themes::parse_themes("# themes\n" + kThemesHeader + a + b);
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].names[7], " A ");  // names are verbatim
  EXPECT_EQ((*t)[0].labels, (std::vector<std::string>{"dog", "cat", "dog"}));  // a repeat within one theme is allowed
  // The rank is the theme's position in the file, counted from zero.
  EXPECT_EQ((*t)[1].rank, 1u);

  struct Case {
    std::string text;
    std::string error;
  };
  // In the last case fox is new and passes; cat is refused because theme a already holds it.
  const Case cases[] = {
      {"id\ten\n", "Header"},
      {kThemesHeader + "a\tA\n", "CellCount { line: 2, expected: 10, found: 2 }"},
      {kThemesHeader + a + "c\tC\tC\tC\tC\tC\tC\tC\tC\tfox cat\n", "Label { line: 3, label: \"cat\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = themes::parse_themes(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(TagLocale, FromALocaleTag) {
  struct Case {
    std::string tag;
    TagLocale locale;
  };
  // Only the part before the first hyphen or underscore counts, in either case, and it must match
  // as a whole: "DE-at" is German, while "deu" and "-de" fall back to English, as unknown
  // languages do.
  const Case cases[] = {
      {"de", TagLocale::de},     {"DE-at", TagLocale::de}, {"zh_Hans_CN", TagLocale::zh}, {"Ja", TagLocale::ja},
      {"ru-RU", TagLocale::ru},  {"hu", TagLocale::hu},    {"it", TagLocale::it},         {"fr-CA", TagLocale::fr},
      {"en-GB", TagLocale::en},  {"", TagLocale::en},      {"deu", TagLocale::en},        {"x", TagLocale::en},
      {"-de", TagLocale::en},    {"pt-BR", TagLocale::en},
  };
  for (const Case& c : cases) EXPECT_EQ(tag_locale_from(c.tag), c.locale) << c.tag;
}

// The compiled-in files parse and hold together: 213 labels, twelve themes, each
// label in exactly one theme.
TEST(TagVocabulary, CompiledInDataHoldsTogether) {
  const auto& v = vocabulary::vocabulary();
  const auto& t = themes::themes();
  ASSERT_EQ(v.size(), 213u);
  // Shared tags records are refused beyond this many labels.
  EXPECT_LT(v.size(), derived::kMaxTagLabels);
  // These positions pin the order of the file as well as its content.
  EXPECT_EQ(v.front().id, "dog");
  EXPECT_EQ(v[13].id, "aquarium");
  EXPECT_EQ(v.back().id, "black_and_white");
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t[0].id, "nature");
  EXPECT_EQ(t[11].id, "style");
  EXPECT_EQ(t[9].names[static_cast<std::size_t>(TagLocale::hu)], "Sport és szabadidő");
  // Multisets keep repeats, so equality fails for a label in two themes, a label in none, and a
  // theme entry that is no known label.
  std::multiset<std::string> listed;
  for (const auto& theme : t) listed.insert(theme.labels.begin(), theme.labels.end());
  std::multiset<std::string> ids;
  for (const auto& label : v) ids.insert(label.id);
  EXPECT_EQ(listed, ids);

  // The names of all locales are merged with repeats removed: Aquarium is the English, German and
  // French name but appears once, which leaves eight.
  auto aquarium = library_tags::library_tags(v, t, TagLocale::it, "aquarium", 4);
  ASSERT_TRUE(aquarium);
  EXPECT_EQ(aquarium->names,
            (std::vector<std::string>{"Aquarium", "Acquario", "Akvárium", "Аквариум", "水族館", "水槽", "水族馆", "鱼缸"}));
  EXPECT_EQ(aquarium->name, "Acquario");
  EXPECT_EQ(aquarium->theme, "animals");
  EXPECT_EQ(aquarium->theme_name, "Animali");
  EXPECT_EQ(aquarium->theme_rank, 2u);
  EXPECT_EQ(aquarium->count, 4u);
  EXPECT_FALSE(library_tags::library_tags(v, t, TagLocale::en, "unicorn", 1));
  // A label that no theme lists has no row.
  EXPECT_FALSE(library_tags::library_tags(v, themes::Themes{}, TagLocale::en, "dog", 1));
  EXPECT_EQ(library_tags::library_tags(v, t, TagLocale::en, "group", 1)->name, "Group photo");
}

}  // namespace
}  // namespace vornelic::tags

namespace vornelic::tags {
namespace {

TEST(TagVocabulary, NamesIdsForDisplayAndForSearch) {
  const auto& v = vocabulary::vocabulary();
  // Unknown ids are skipped without an error; the order asked for and any repeats are kept.
  EXPECT_EQ(vocabulary::display_names(v, {"beach", "nope", "dog"}, TagLocale::de),
            (std::vector<std::string>{"Strand", "Hund"}));
  EXPECT_EQ(vocabulary::display_names(v, {"dog", "dog"}, TagLocale::ja), (std::vector<std::string>{"犬", "犬"}));
  EXPECT_EQ(vocabulary::search_text(v, {}), "");
  // Ids are matched with case, so "Dog" finds nothing although it is the label's English name.
  EXPECT_EQ(vocabulary::search_text(v, {"nope", "Dog"}), "");
  // Unlike the library row, the search text keeps equal names: Aquarium stands three times, once
  // for each locale that uses it.
  EXPECT_EQ(vocabulary::search_text(v, {"aquarium"}),
            "Aquarium Aquarium Aquarium Acquario Akvárium Аквариум 水族館 水槽 水族馆 鱼缸");
  EXPECT_EQ(vocabulary::search_text(v, {"nope", "dog"}),
            "Dog dogs puppy Hund Hunde Welpe Chien chiens chiot Cane cani cucciolo Kutya kölyökkutya Собака собаки "
            "щенок пёс 犬 イヌ 子犬 狗 小狗");
}

}  // namespace
}  // namespace vornelic::tags
