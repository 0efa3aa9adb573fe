#pragma once
// HTTP status codes as people read them.
#include <string>
#include <string_view>

namespace vornelic::util {

// The standard reason phrase ("Not Found" for 404); empty for a code without one.
std::string_view http_reason_phrase(long status);

}  // namespace vornelic::util
