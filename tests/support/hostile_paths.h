#pragma once
// What another device sharing a library folder can plant at a path it names:
// a FIFO (an open or read would block for good), a link to /dev/zero (a read
// without end), a link to a file outside the library and a path through a link
// to a folder outside. Every reader of originals is run over these.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/confined_original.h"

namespace vornelic::testing {

struct HostilePath {
  std::string what;
  std::string relative;                 // beneath the library root
  util::OriginalError::Kind refused{};  // what the opener answers

  util::OriginalError refusal() const { return util::OriginalError{refused, 0}; }
};

// Plants the four beneath `root` as "<stem>_fifo<ext>", "<stem>_zero<ext>",
// "<stem>_link<ext>" and "<stem>_dir/outside<ext>", the links pointing into
// `outside` (created, outside the root), where "outside<ext>" holds
// `outside_bytes`: a readable file that a reader following links would take.
std::vector<HostilePath> plant_hostile_paths(const std::filesystem::path& root, const std::filesystem::path& outside,
                                             std::string_view stem, std::string_view ext,
                                             std::string_view outside_bytes);

}  // namespace vornelic::testing
