// A peer's tags record at the artifact size bound (16 MiB): 420,000 distinct
// labels, refused for holding more than a vocabulary could give, and 420,000
// entries repeating 1,000 labels, folded to one tag each. Prints the decoding
// time of each; the fold of repeated labels is linear in the entries.
//
//   build/bench/tag_record_bench [entries=420000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/derived/artifact.h"

using namespace vornelic;

namespace {

std::string record(std::size_t entries, std::size_t distinct) {
  derived::TagsArtifact tags{derived::ArtifactOutcome::done, {}, "bench"};
  tags.tags.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i)
    tags.tags.push_back({"label-" + std::to_string(i % distinct),
                         static_cast<double>(i % 997) / 997.0});
  return derived::DerivedArtifact{tags}.encode();
}

void time_decode(const char* what, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  auto decoded = derived::DerivedArtifact::decode(derived::DerivedKind::tags, bytes);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %.1f MiB decoded in %.1f ms (%s)\n", what, static_cast<double>(bytes.size()) / (1 << 20), ms,
              decoded ? (std::to_string(std::get<derived::TagsArtifact>(decoded->value).tags.size()) + " tags").c_str()
                      : decoded.error().message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t entries = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 420'000;
  time_decode("distinct labels", record(entries, entries));
  time_decode("1,000 labels repeated", record(entries, 1'000));
  return 0;
}
