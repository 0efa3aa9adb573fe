/*
 * Translates between the page's JSON and plain C++ values for the file dialog, and turns dropped
 * URI text into paths. A request is checked member by member in parse_open_options; the flags it
 * yields then decide the title in default_title and the shape of the reply in open_result.
 * extension_pattern builds globs without escaping anything, so it relies on the parser having
 * refused glob characters. Nothing here keeps state between calls.
 */
#include "app/shell_dialogs.h"

#include <cctype>

#include <fmt/format.h>

#include "app/file_schemes.h"

namespace vornelic::app::dialogs {
namespace {

Result<void, std::string> type_error(std::string_view member, std::string_view expected) {
  return fail(fmt::format("dialog option `{}` must be {}", member, expected));
}

// Letters, digits and a few joiners: an extension never carries glob or path syntax.
bool plain_extension(std::string_view ext) {
  // The star counts only as the whole extension: "*.jpg" fails in the loop below, because '*' is
  // not among the joiners.
  if (ext == "*") return true;
  if (ext.empty()) return false;
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values.
  // "tar.gz" passes, "a/b" does not.
  for (unsigned char c : ext)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '+') return false;
  return true;
}

}  // namespace

Result<OpenOptions, std::string> parse_open_options(const Json& options) {
  OpenOptions out;
  if (options.is_null()) return out;
  if (!options.is_object()) return fail(std::string("dialog options must be an object"));
  auto text = [&](const char* key, std::optional<std::string>& into) -> Result<void, std::string> {
    // A missing member and an explicit null are treated alike: both leave the default in place.
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return {};
    if (!it->is_string()) return type_error(key, "a string");
    into = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& into) -> Result<void, std::string> {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return {};
    if (!it->is_boolean()) return type_error(key, "true or false");
    into = it->get<bool>();
    return {};
  };
  VORNELIC_TRY_VOID(text("title", out.title));
  VORNELIC_TRY_VOID(text("defaultPath", out.default_path));
  VORNELIC_TRY_VOID(flag("directory", out.directory));
  VORNELIC_TRY_VOID(flag("multiple", out.multiple));
  if (auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return fail(std::string("dialog option `filters` must be an array"));
    for (const auto& f : *it) {
      // The order of the tests matters: a const JSON object must not be indexed with a key it
      // lacks, so contains() comes before each [].
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return fail(std::string("each dialog filter must be {name, extensions}"));
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        // One bad extension refuses the whole request instead of being dropped. get_ref needs the
        // string check in front of it.
        if (!e.is_string() || !plain_extension(e.get_ref<const std::string&>()))
          return fail(fmt::format("dialog filter `{}` has an extension that is not a plain name", filter.name));
        filter.extensions.push_back(e.get<std::string>());
      }
      // An empty extensions array passes the type check above and skips the loop, so it is caught
      // here.
      if (filter.extensions.empty()) return fail(fmt::format("dialog filter `{}` has no extensions", filter.name));
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

std::string default_title(const OpenOptions& options) {
  if (options.directory) return options.multiple ? "Choose Folders" : "Choose a Folder";
  return options.multiple ? "Choose Files" : "Choose a File";
}

Json open_result(const OpenOptions& options, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return Json();
  // The flag decides the shape, not the number of paths: one chosen file "/a" is returned as "/a"
  // without `multiple` and as ["/a"] with it.
  if (!options.multiple) return Json(chosen.front());
  Json out = Json::array();
  for (const auto& p : chosen) out.push_back(p);
  return out;
}

std::string extension_pattern(std::string_view extension) {
  // Returned as it is, since "*.*" would miss files without a dot in their name.
  if (extension == "*") return "*";
  std::string out = "*.";
  for (unsigned char c : extension) {
    // Only letters need a bracket pair; the rest is copied literally, so "mp4" becomes
    // "*.[mM][pP]4".
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The position size() is still a valid, empty last line; size() + 1, set below, marks the end.
  while (pos <= uri_list.size()) {
    auto end = uri_list.find('\n', pos);
    std::string_view line = uri_list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moved on before the line is looked at, so that each `continue` below goes to the next line
    // and the loop ends.
    pos = end == std::string_view::npos ? uri_list.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (line.size() < kFile.size() || !std::equal(kFile.begin(), kFile.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    std::string_view rest = line.substr(kFile.size());
    // file:///p or file://localhost/p; another host is not a file of ours.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    std::string_view path = rest.substr(slash);
    // Query and fragment are cut before decoding, so an escaped %23 or %3F stays part of the file
    // name: "/a%23b" gives "/a#b".
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    auto decoded = file_schemes::percent_decode(path);
    if (!decoded || decoded->empty()) continue;
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace vornelic::app::dialogs
