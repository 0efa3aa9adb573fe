/*
 * Walks both paths in step: components of `path` must first match the whole base, and the rest is
 * joined into the result. With base "/p/lib/", the path "/p/lib/a//b" gives "a/b".
 */
#include "core/util/relative_path.h"

namespace vornelic::util {

std::optional<std::string> relative_below(const std::filesystem::path& base, const std::filesystem::path& path) {
  // A trailing slash survives normalisation as an empty last component, hence the skipping of
  // empty base parts.
  const std::filesystem::path normal_base = base.lexically_normal();
  auto b = normal_base.begin();
  std::string out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    while (b != normal_base.end() && b->empty()) ++b;
    if (b != normal_base.end()) {
      if (part != *b) return std::nullopt;
      ++b;
      continue;
    }
    if (!out.empty()) out += '/';
    out += part.native();
  }
  while (b != normal_base.end() && b->empty()) ++b;
  if (b != normal_base.end()) return std::nullopt;  // `path` ends above the base
  return out;
}

}  // namespace vornelic::util
