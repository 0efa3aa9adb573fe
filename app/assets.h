#pragma once
// Serving the embedded web interface: look-up by path (unknown paths answer
// /index.html, whose client router shows the route), Brotli decoding and the
// content security policy sent with every answer.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.h"
#include "app/own_origin.h"
#include "core/util/result.h"

namespace vornelic::app::assets {

inline constexpr std::string_view kThumbScheme = "vornelic-thumb";

// The asset for a request path; unknown paths give /index.html (or nothing
// when the table has no index either).
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path);

[[nodiscard]] Result<std::string, std::string> decode_brotli(std::span<const unsigned char> compressed);

// 'sha256-<base64>' sources for every inline <script> of an HTML page.
std::vector<std::string> inline_script_hashes(std::string_view html);
std::string sha256_source(std::string_view script);

// The policy text: directives in a fixed order, with the extra script sources.
std::string content_security_policy(std::span<const std::string> script_hashes);

}  // namespace vornelic::app::assets
