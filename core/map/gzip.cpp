/*
 * Turns whole buffers into gzip streams and back through zlib, keeping no state between calls.
 * Both functions set up a z_stream, run it to Z_STREAM_END and release it on each path after a
 * successful init. Anything short of that end is an error, so callers never receive partial
 * output.
 */
#include "core/map/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

namespace vornelic::map {
namespace {

// 16 added to the window bits selects the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;

std::string zlib_text(const z_stream& z, int rc) {
  // zlib leaves msg null for some failures; zError then gives the general text for the code.
  if (z.msg != nullptr) return z.msg;
  return zError(rc);
}

}  // namespace

Result<std::string, std::string> gzip_compress(std::string_view bytes, int level) {
  z_stream z{};
  int rc = deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail(zlib_text(z, rc));
  std::string out;
  // Room for the worst case lets a single deflate call with Z_FINISH complete, so no output loop
  // is needed.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);
  std::string error = rc == Z_STREAM_END ? std::string() : zlib_text(z, rc);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(std::move(error));
  return out;
}

Result<std::string, std::string> gzip_inflate(std::string_view stream, std::size_t max_output) {
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindow);
  if (rc != Z_OK) return fail(zlib_text(z, rc));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - z.avail_out;
    // Checked before appending, so out never grows past the limit; exactly max_output passes. With
    // a limit of 100'000, a first chunk of 65'536 fits and a further 40'000 is refused.
    if (out.size() + produced > max_output) {
      inflateEnd(&z);
      return fail(fmt::format("the content is larger than {} bytes", max_output));
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with input left cannot happen (output room was given), so it
    // means the input ended early.
    std::string error = rc == Z_BUF_ERROR ? std::string("the gzip stream is truncated") : zlib_text(z, rc);
    inflateEnd(&z);
    return fail(std::move(error));
  }
  // inflate stops at the end of the first gzip member, so a second member joined to it also counts
  // as trailing bytes.
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) return fail(std::string("bytes follow the gzip stream"));
  return out;
}

}  // namespace vornelic::map
