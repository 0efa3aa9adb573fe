#pragma once
// The line rules both tag data files share: lines end at LF (a CR before it is
// not part of the line), '#' starts a comment line, blank lines are skipped;
// skipped lines still count for the 1-based line numbers.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace vornelic::tags {

struct TsvLine {
  std::size_t number;
  std::string_view text;
};

// The content lines, in order.
std::vector<TsvLine> content_lines(std::string_view bytes);

// Splits at every TAB.
std::vector<std::string_view> tab_cells(std::string_view line);

}  // namespace vornelic::tags
