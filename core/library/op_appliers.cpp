#include "core/library/op_appliers.h"

#include <mutex>

#include "core/albums/log.h"
#include "core/faces/person_log.h"

namespace vornelic::library {

void register_op_appliers() {
  static std::once_flag once;
  std::call_once(once, [] {
    albums::log::register_op_appliers();
    faces::person_log::register_op_appliers();
  });
}

}  // namespace vornelic::library
