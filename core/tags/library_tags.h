#pragma once
// One row of the tag search dialog's list: a label carried in the library, named
// in the requested locale, with every name it has in any locale and its theme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tags/themes.h"
#include "core/tags/vocabulary.h"

namespace vornelic::tags::library_tags {

struct LibraryTag {
  std::string id;
  std::string name;                // display name in the locale
  std::vector<std::string> names;  // all locales in locale order, display name before synonyms, each text once
  std::uint32_t count = 0;
  std::string theme;
  std::string theme_name;
  std::uint32_t theme_rank = 0;

  // {"id", "name", "names", "count", "theme", "theme_name", "theme_rank"}
  nlohmann::ordered_json to_json() const;
};

// Nothing when the vocabulary has no such label or no theme lists it.
std::optional<LibraryTag> library_tags(const vocabulary::Vocabulary& vocabulary, const themes::Themes& themes,
                                       TagLocale locale, std::string_view label_id, std::uint32_t count);

}  // namespace vornelic::tags::library_tags
