/*
 * Adds one URI scheme to the comma-separated list in an environment variable, which processes
 * started later inherit.
 */
#include "app/media_protocol.h"

#include <cstdlib>

#include "app/file_schemes.h"

namespace vornelic::app::media_protocol {
namespace {
// What WebKit's media player accepts when the variable is unset.
constexpr std::string_view kWebKitDefault = "http,https,blob,file,mediasourceblob,mediastream";
}  // namespace

std::string allowed_protocols(std::optional<std::string_view> current, std::string_view protocol) {
  // An empty value counts as unset, so both start from the default list.
  std::string list(current && !current->empty() ? *current : kWebKitDefault);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Whole entries are compared, so "asset" is not found inside "assets"; for the last entry
    // comma is npos and substr takes the rest.
    if (rest.substr(0, comma) == protocol) return list;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A list already ending in a comma gets no second one: "http," becomes "http,asset".
  if (!list.empty() && list.back() != ',') list.push_back(',');
  list.append(protocol);
  return list;
}

void allow_asset_protocol() {
  const char* current = std::getenv(kAllowedProtocolsVariable);
  std::string value = allowed_protocols(current ? std::optional<std::string_view>(current) : std::nullopt,
                                        file_schemes::kAssetScheme);
  ::setenv(kAllowedProtocolsVariable, value.c_str(), 1);
}

}  // namespace vornelic::app::media_protocol
