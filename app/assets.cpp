/*
 * Finds embedded files by request path, unpacks their Brotli data and builds the content security
 * policy. For an HTML page, inline_script_hashes turns each inline script into a hash source
 * through sha256_source, and content_security_policy adds those sources to script-src. The hashes
 * must come from the decoded page, since they cover the script text itself.
 */
#include "app/assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace vornelic::app::assets {

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto lookup = [&](std::string_view p) -> const EmbeddedAsset* {
    // The binary search relies on the table being sorted by path. It stops at the first path not
    // below the key, which may be a mere neighbour, so equality is tested afterwards.
    auto it = std::lower_bound(table.begin(), table.end(), p,
                               [](const EmbeddedAsset& a, std::string_view key) { return a.path < key; });
    return it != table.end() && it->path == p ? &*it : nullptr;
  };
  if (path.empty() || path == "/") return lookup("/index.html");
  if (const auto* asset = lookup(path)) return asset;
  return lookup("/index.html");
}

Result<std::string, std::string> decode_brotli(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail(std::string("the Brotli decoder could not start"));
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t buffer[1 << 16];
  while (true) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the pass that reports success can also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // The decoder keeps its place in the input, so the next pass simply refills the emptied 64 KiB
    // buffer.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was handed over at the start, so a wish for more means the data ended early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail(std::string("the Brotli data is truncated"));
    return fail(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

std::string sha256_source(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters, plus one byte for the terminator
  // that EVP_EncodeBlock writes. A 32-byte SHA-256 digest becomes 44 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)));
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string_view::npos) {
    auto tag_end = html.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    std::string_view tag = html.substr(pos, tag_end - pos);
    auto close = html.find("</script>", tag_end);
    if (close == std::string_view::npos) break;
    if (tag.find(" src=") == std::string_view::npos) {
      // The browser hashes the exact text between the tags, so whitespace and line breaks must
      // stay in.
      std::string_view body = html.substr(tag_end + 1, close - tag_end - 1);
      if (!body.empty()) out.push_back(sha256_source(body));
    }
    // Moves past the 9 characters of "</script>", so a "<script" inside the body just handled is
    // not taken for a new tag.
    pos = close + 9;
  }
  return out;
}

std::string content_security_policy(std::span<const std::string> script_hashes) {
  // Each custom scheme is named twice: as itself and as its loopback origin.
  const std::string ipc = "ipc: http://ipc.localhost";
  const std::string asset = "asset: http://asset.localhost";
  const std::string thumb = "vornelic-thumb: http://vornelic-thumb.localhost";
  const std::string view = "vornelic-view: http://vornelic-view.localhost";
  const std::string map = "vornelic-map:";
  std::string scripts = "'self'";
  for (const auto& h : script_hashes) scripts += " " + h;
  // The placeholders are filled by position, and `asset` and `map` are passed more than once; a
  // new source needs its argument at the matching place.
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; connect-src 'self' {} {} {}; "
      "img-src 'self' {} {} {} {} data: blob:; media-src 'self' {}; worker-src 'self' blob:; font-src 'self' data:; "
      "object-src 'none'; base-uri 'self'; form-action 'self'; frame-src 'none'",
      scripts, ipc, asset, map, asset, thumb, view, map, asset);
}

}  // namespace vornelic::app::assets
