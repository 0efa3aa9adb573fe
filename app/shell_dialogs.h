#pragma once
// What the page may ask of the desktop's dialogs and drag-and-drop, in a form
// the GTK shell carries out: the file dialog's options as the page sends them,
// the dialog's answer as the page receives it, and the paths of dropped files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc.h"
#include "core/util/result.h"

namespace vornelic::app::dialogs {

struct FileFilter {
  std::string name;
  // Without the dot; "*" stands for every file.
  std::vector<std::string> extensions;
};

// dialog.open {title?, directory?, multiple?, filters?, defaultPath?}
struct OpenOptions {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

// Unknown members are ignored; a member of the wrong type is an error naming it.
[[nodiscard]] Result<OpenOptions, std::string> parse_open_options(const Json& options);

// The dialog's title when the page gives none.
std::string default_title(const OpenOptions& options);

// null when cancelled; one path, or an array when several may be chosen.
Json open_result(const OpenOptions& options, const std::vector<std::string>& chosen);

// A glob that matches the extension in any letter case ("jpg" -> "*.[jJ][pP][gG]").
std::string extension_pattern(std::string_view extension);

// The local paths of a text/uri-list: file URIs of this computer, percent-
// decoded; comments, other schemes and malformed entries are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace vornelic::app::dialogs
