#include "core/jobs/workers.h"

#include <memory>

namespace vornelic::jobs {

runtime::Lane& worker(Work kind) {
  // Never destroyed: a job may still run while static destructors do.
  static auto* lanes = [] {
    auto* made = new std::array<std::unique_ptr<runtime::Lane>, kWorkShapes.size()>();
    for (std::size_t i = 0; i < kWorkShapes.size(); ++i)
      (*made)[i] = std::make_unique<runtime::Lane>(std::string(kWorkShapes[i].name), kWorkShapes[i].threads);
    return made;
  }();
  return *(*lanes)[static_cast<std::size_t>(kind)];
}

}  // namespace vornelic::jobs
