/*
 * Maps locale tags to column numbers, parses the label table and turns stored label ids back into
 * names. Parsing enforces what the lookups rely on: ids are unique and each label has at least one
 * name per locale. The lookups take the vocabulary as an argument, so they work on a freshly
 * parsed table as well as on the compiled-in one, which is parsed once and shared.
 */
#include "core/tags/vocabulary.h"

#include <fmt/format.h>

#include <set>

#include "core/util/panic.h"
#include "core/util/unicode_text.h"
#include "core/tags/embedded_data.h"
#include "core/tags/tsv_lines.h"

namespace vornelic::tags {

// A tag without a separator is taken whole, because find_first_of then gives npos. "de-AT" is cut
// to "de" and gives column 1, while "deu" has three letters and falls back to English.
TagLocale tag_locale_from(std::string_view tag) {
  const std::string_view head = tag.substr(0, tag.find_first_of("-_"));
  if (head.size() != 2) return TagLocale::en;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::string two{lower(head[0]), lower(head[1])};
  // Starts at 1 because English at index 0 is the fallback anyway; the index doubles as the enum
  // value, so kLocaleNames and TagLocale must keep the same order.
  for (std::size_t i = 1; i < kLocaleCount; ++i)
    if (two == kLocaleNames[i]) return static_cast<TagLocale>(i);
  return TagLocale::en;
}

}  // namespace vornelic::tags

namespace vornelic::tags::vocabulary {
namespace {

constexpr std::string_view kHeader = "id\tprompt\ten\tde\tfr\tit\thu\tru\tja\tzh";
constexpr std::size_t kCells = 10;

// Accepts non-empty ids of ASCII digits, lower-case letters and underscores.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

std::string VocabularyError::display() const {
  struct Visit {
    std::string operator()(const Header&) const { return "Header"; }
    std::string operator()(const CellCount& e) const {
      return fmt::format("CellCount {{ line: {}, expected: {}, found: {} }}", e.line, e.expected, e.found);
    }
    std::string operator()(const MissingName& e) const {
      return fmt::format("MissingName {{ line: {}, id: \"{}\", locale: \"{}\" }}", e.line, e.id, e.locale);
    }
    std::string operator()(const Id& e) const { return fmt::format("Id {{ line: {}, id: \"{}\" }}", e.line, e.id); }
  };
  return std::visit(Visit{}, kind);
}

// The cell "dog| puppy |" gives dog and puppy: the blank piece after the last bar is dropped. A
// blank cell gives an empty list, which parse_vocabulary refuses.
std::vector<std::string> split_names(std::string_view cell) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t bar = cell.find('|', start);
    const std::string_view piece =
        util::trim_unicode_space(cell.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

Result<Vocabulary, VocabularyError> parse_vocabulary(std::string_view bytes) {
  const std::vector<TsvLine> lines = content_lines(bytes);
  if (lines.empty() || lines.front().text != kHeader) return fail(VocabularyError{VocabularyError::Header{}});
  Vocabulary out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t n = lines[i].number;
    const std::vector<std::string_view> cells = tab_cells(lines[i].text);
    if (cells.size() != kCells) return fail(VocabularyError{VocabularyError::CellCount{n, kCells, cells.size()}});
    VocabularyLabel label;
    label.id = std::string(cells[0]);
    if (!valid_id(label.id)) return fail(VocabularyError{VocabularyError::Id{n, label.id}});
    for (std::size_t l = 0; l < kLocaleCount; ++l) {
      label.names[l] = split_names(cells[2 + l]);
      // display_names calls front() on these lists without a check, so an empty one must not get
      // past here.
      if (label.names[l].empty())
        return fail(VocabularyError{VocabularyError::MissingName{n, label.id, std::string(kLocaleNames[l])}});
    }
    label.prompt = std::string(cells[1]);
    // A repeated id is reported with the same Id error as a malformed one; find would never reach
    // the second entry.
    if (!seen.insert(label.id).second) return fail(VocabularyError{VocabularyError::Id{n, label.id}});
    out.push_back(std::move(label));
  }
  return out;
}

namespace {

// A linear scan; the pointer is into the vector and lasts as long as the vocabulary stays
// unchanged.
const VocabularyLabel* find(const Vocabulary& vocabulary, std::string_view id) {
  for (const auto& label : vocabulary)
    if (label.id == id) return &label;
  return nullptr;
}

}  // namespace

std::vector<std::string> display_names(const Vocabulary& vocabulary, const std::vector<std::string>& ids,
                                       TagLocale locale) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (const VocabularyLabel* label = find(vocabulary, id))
      out.push_back(label->names[static_cast<std::size_t>(locale)].front());
  return out;
}

// Unknown ids add nothing, not even a space, so the result is empty when no id is known. A name
// shared by several locales is repeated.
std::string search_text(const Vocabulary& vocabulary, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    const VocabularyLabel* label = find(vocabulary, id);
    if (!label) continue;
    for (const auto& names : label->names)
      for (const auto& name : names) {
        if (!out.empty()) out += ' ';
        out += name;
      }
  }
  return out;
}

// Parsed on the first call and kept for the life of the process, so references into it stay valid.
const Vocabulary& vocabulary() {
  static const Vocabulary parsed = [] {
    auto v = parse_vocabulary(embedded_data::vocabulary_tsv());
    if (!v) VORNELIC_PANIC("the compiled-in data/vocabulary.tsv is valid: " + v.error().display());
    return std::move(*v);
  }();
  return parsed;
}

}  // namespace vornelic::tags::vocabulary
