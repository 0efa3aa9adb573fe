#pragma once
// The compiled-in bytes of the tag data files (generated at configure time by
// cmake/core-deps/tag.cmake).
#include <string_view>

namespace vornelic::tags::embedded_data {

std::string_view vocabulary_tsv();  // data/vocabulary.tsv
std::string_view themes_tsv();      // themes.tsv
// data/label-embeddings.bin: empty unless the build was given one.
std::string_view label_embeddings_bin();

}  // namespace vornelic::tags::embedded_data
