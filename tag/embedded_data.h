#pragma once
// The compiled-in bytes of the tag data files (generated at configure time by
// cmake/core-deps/tag.cmake).
#include <string_view>

namespace vornelic::tag::embedded_data {

std::string_view vocabulary_tsv();  // data/vocabulary.tsv
std::string_view themes_tsv();      // themes.tsv

}  // namespace vornelic::tag::embedded_data
