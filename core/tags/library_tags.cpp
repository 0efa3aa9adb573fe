/*
 * Builds one list row from a label id and a count by looking up the label in the vocabulary and
 * the first theme that lists it, and writes such a row as JSON with its keys in a fixed order.
 */
#include "core/tags/library_tags.h"

#include <algorithm>

namespace vornelic::tags::library_tags {

nlohmann::ordered_json LibraryTag::to_json() const {
  return {{"id", id},       {"name", name},       {"names", names},          {"count", count},
          {"theme", theme}, {"theme_name", theme_name}, {"theme_rank", theme_rank}};
}

std::optional<LibraryTag> library_tags(const vocabulary::Vocabulary& vocabulary, const themes::Themes& themes,
                                       TagLocale locale, std::string_view label_id, std::uint32_t count) {
  const auto label =
      std::find_if(vocabulary.begin(), vocabulary.end(), [&](const auto& l) { return l.id == label_id; });
  if (label == vocabulary.end()) return std::nullopt;
  const auto theme = std::find_if(themes.begin(), themes.end(), [&](const themes::Theme& t) {
    return std::find(t.labels.begin(), t.labels.end(), label_id) != t.labels.end();
  });
  if (theme == themes.end()) return std::nullopt;
  LibraryTag out;
  out.id = label->id;
  // A text shared by several locales keeps its first place: {Cat, Kitty} followed by {Cat, Gato}
  // gives Cat, Kitty, Gato.
  for (const auto& in_locale : label->names)
    for (const std::string& name : in_locale)
      if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
  const auto l = static_cast<std::size_t>(locale);
  // front() relies on the label having at least one name in the requested locale.
  out.name = label->names[l].front();
  out.count = count;
  out.theme = theme->id;
  out.theme_name = theme->names[l];
  out.theme_rank = static_cast<std::uint32_t>(theme->rank);
  return out;
}

}  // namespace vornelic::tags::library_tags
