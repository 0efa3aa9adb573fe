#pragma once
// The compiled-in tag vocabulary: every label's id and its names in the eight
// interface locales (display name first, then search synonyms), parsed once on
// first use from data/vocabulary.tsv. Label ids are what the catalog stores
// (asset_tags.label_id); names live only here.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/result.h"

namespace vornelic::tags {

// The locales in the column order of both data files ("locale order").
enum class TagLocale { en = 0, de, fr, it, hu, ru, ja, zh };
inline constexpr std::size_t kLocaleCount = 8;
inline constexpr std::array<std::string_view, kLocaleCount> kLocaleNames = {"en", "de", "fr", "it",
                                                                           "hu", "ru", "ja", "zh"};

// The part before the first '-' or '_', compared ignoring ASCII case; anything
// that is not one of the seven other locales is English.
TagLocale tag_locale_from(std::string_view tag);

}  // namespace vornelic::tags

namespace vornelic::tags::vocabulary {

struct VocabularyLabel {
  std::string id;
  std::string prompt;  // what its vector was computed from; unused at run time
  std::array<std::vector<std::string>, kLocaleCount> names;  // each non-empty, display name first
};

using Vocabulary = std::vector<VocabularyLabel>;

// A parse failure; line numbers are 1-based physical lines.
struct VocabularyError {
  struct Header {};
  struct CellCount {
    std::size_t line, expected, found;
  };
  struct MissingName {
    std::size_t line;
    std::string id, locale;
  };
  struct Id {
    std::size_t line;
    std::string id;
  };
  std::variant<Header, CellCount, MissingName, Id> kind;
  std::string display() const;
};

[[nodiscard]] Result<Vocabulary, VocabularyError> parse_vocabulary(std::string_view bytes);

// One locale cell: split at '|', each piece trimmed of Unicode white space, empty
// pieces dropped.
std::vector<std::string> split_names(std::string_view cell);

// The compiled-in vocabulary (panics if the build carries a broken file).
const Vocabulary& vocabulary();

// The display name in `locale` of each id the vocabulary has, in the given
// order (unknown ids are skipped, repeated ones repeat).
std::vector<std::string> display_names(const Vocabulary& vocabulary, const std::vector<std::string>& ids,
                                       TagLocale locale);

// Every name of every locale of each known id (locale order, display name
// first), joined by single spaces: the tag text of a search document, so that
// a search typed in any language finds the asset.
std::string search_text(const Vocabulary& vocabulary, const std::vector<std::string>& ids);

}  // namespace vornelic::tags::vocabulary
