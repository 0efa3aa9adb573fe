#pragma once
// The session settings every model loader passes: interactive work spins on the
// foreground inference threads, background passes do not spin.
#include <cstddef>

namespace vornelic::mlrt {

struct InferenceOptions {
  std::size_t intra_threads = 1;
  bool allow_spinning = false;
  bool operator==(const InferenceOptions&) const = default;
};

}  // namespace vornelic::mlrt
