#pragma once
// The one rule for "the part of a path below a folder".
#include <filesystem>
#include <optional>
#include <string>

namespace vornelic::util {

// The part of `path` below `base`, "/"-separated, compared whole component by
// component ("/p/library" is not below "/p/lib"): "" for the base itself, nothing
// when `path` is not below it or names "." or "..", which are never resolved (a
// symbolic link could make "a/.." lead anywhere). Empty components ("a//b", a
// trailing "/") are dropped, as the kernel does; the base is taken lexically
// normalised.
std::optional<std::string> relative_below(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace vornelic::util
