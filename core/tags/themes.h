#pragma once
// The twelve themes that group the tag vocabulary for the tag search dialog,
// parsed once on first use from themes.tsv; a theme's rank is its position in
// the file, the order in which the dialog lists them.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/result.h"
#include "core/tags/vocabulary.h"

namespace vornelic::tags::themes {

struct Theme {
  std::string id;
  std::array<std::string, kLocaleCount> names;  // verbatim, one per locale
  std::vector<std::string> labels;              // label ids, in file order
  std::size_t rank = 0;
};

using Themes = std::vector<Theme>;

struct ThemesError {
  struct Header {};
  struct CellCount {
    std::size_t line, expected, found;
  };
  struct Label {  // listed by an earlier theme already
    std::size_t line;
    std::string label;
  };
  std::variant<Header, CellCount, Label> kind;
  std::string display() const;
};

[[nodiscard]] Result<Themes, ThemesError> parse_themes(std::string_view bytes);

// The compiled-in themes (panics if the build carries a broken file).
const Themes& themes();

}  // namespace vornelic::tags::themes
