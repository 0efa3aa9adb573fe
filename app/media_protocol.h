#pragma once
// How the web process's media player reaches library files. Its GStreamer
// pipeline runs in the web process, where our URI schemes do not exist, so a
// source element of ours (webext/) asks the program for each file: the program
// makes the same decision as for the `asset` scheme and answers with the open
// descriptor. The web process never resolves a path itself.
#include <optional>
#include <string>
#include <string_view>

namespace vornelic::app::media_protocol {

// Web process -> program: parameters "(s)", the asset URI. Reply of the same
// name: "(ut)", the status (200, or the scheme's refusal 403/404/500) and the
// file's size; on 200 its fd list holds the descriptor, opened read-only.
inline constexpr const char* kOpenMessage = "vornelic.asset-open";
inline constexpr const char* kOpenRequestType = "(s)";
inline constexpr const char* kOpenReplyType = "(ut)";

// The variable through which WebKit's media player accepts URI protocols.
inline constexpr const char* kAllowedProtocolsVariable = "WEBKIT_GST_ALLOWED_URI_PROTOCOLS";

// The variable's value with `protocol` added. Setting the variable replaces
// WebKit's own list, so when it is unset the list starts from that default.
std::string allowed_protocols(std::optional<std::string_view> current, std::string_view protocol);

// Adds the asset scheme for web processes started from now on. Call before
// other threads exist (it changes the environment).
void allow_asset_protocol();

}  // namespace vornelic::app::media_protocol
