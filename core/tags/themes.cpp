/*
 * Turns tab-separated theme rows into Theme records and keeps one parsed copy of the compiled-in
 * table for the process. Parsing stops at the first error and returns its cause with no partial
 * list; for the compiled-in table such an error ends in a panic.
 */
#include "core/tags/themes.h"

#include <fmt/format.h>

#include <set>

#include "core/util/panic.h"
#include "core/util/unicode_text.h"
#include "core/tags/embedded_data.h"
#include "core/tags/tsv_lines.h"

namespace vornelic::tags::themes {
namespace {

constexpr std::string_view kHeader = "id\ten\tde\tfr\tit\thu\tru\tja\tzh\tlabels";
constexpr std::size_t kCells = 10;

}  // namespace

std::string ThemesError::display() const {
  struct Visit {
    std::string operator()(const Header&) const { return "Header"; }
    std::string operator()(const CellCount& e) const {
      return fmt::format("CellCount {{ line: {}, expected: {}, found: {} }}", e.line, e.expected, e.found);
    }
    std::string operator()(const Label& e) const {
      return fmt::format("Label {{ line: {}, label: \"{}\" }}", e.line, e.label);
    }
  };
  return std::visit(Visit{}, kind);
}

Result<Themes, ThemesError> parse_themes(std::string_view bytes) {
  const std::vector<TsvLine> lines = content_lines(bytes);
  if (lines.empty() || lines.front().text != kHeader) return fail(ThemesError{ThemesError::Header{}});
  Themes out;
  std::set<std::string, std::less<>> earlier;  // labels of the themes before this one
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t n = lines[i].number;
    const std::vector<std::string_view> cells = tab_cells(lines[i].text);
    if (cells.size() != kCells) return fail(ThemesError{ThemesError::CellCount{n, kCells, cells.size()}});
    Theme theme;
    theme.id = std::string(cells[0]);
    // Cell 0 is the id, cells 1 to 8 are the names in locale order, cell 9 holds the labels.
    for (std::size_t l = 0; l < kLocaleCount; ++l) theme.names[l] = std::string(cells[1 + l]);
    for (std::string_view label : util::split_unicode_space(cells[9])) {
      if (earlier.contains(label)) return fail(ThemesError{ThemesError::Label{n, std::string(label)}});
      theme.labels.emplace_back(label);
    }
    // Added after the row is read, so the check above compares with previous themes and not with
    // this row's own labels.
    earlier.insert(theme.labels.begin(), theme.labels.end());
    theme.rank = out.size();
    out.push_back(std::move(theme));
  }
  return out;
}

const Themes& themes() {
  // A function-local static is initialised once even when several threads make the first call.
  static const Themes parsed = [] {
    auto t = parse_themes(embedded_data::themes_tsv());
    if (!t) VORNELIC_PANIC("the compiled-in themes.tsv is valid: " + t.error().display());
    return std::move(*t);
  }();
  return parsed;
}

}  // namespace vornelic::tags::themes
