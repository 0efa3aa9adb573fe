/*
 * Refuses a record argument that is not a JSON object, using invalid_type for the wording.
 */
#include "app/commands/common.h"

#include "app/args.h"

namespace vornelic::app::commands {

Result<void, std::string> check_object_record(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail(invalid_type(value, what));
  return {};
}

}  // namespace vornelic::app::commands
