/*
 * Cuts a data file's bytes into numbered content lines and a line into its cells. Both steps
 * return views into the caller's buffer, which must outlive them.
 */
#include "core/tags/tsv_lines.h"

#include "core/util/unicode_text.h"

namespace vornelic::tags {

std::vector<TsvLine> content_lines(std::string_view bytes) {
  std::vector<TsvLine> out;
  std::size_t number = 0;
  while (!bytes.empty()) {
    // Without a final LF, end is npos: substr then takes the rest and the loop ends after it.
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#') || util::trim_unicode_space(line).empty()) continue;
    out.push_back({number, line});
  }
  return out;
}

// Gives one cell more than there are TABs, so two TABs in a row yield an empty cell and an empty
// line yields one empty cell.
std::vector<std::string_view> tab_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return cells;
    start = tab + 1;
  }
}

}  // namespace vornelic::tags
