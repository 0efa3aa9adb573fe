#pragma once
// The two URI schemes through which the page reads files of the open library:
// `vornelic-thumb` (thumbnails and face crops of the hidden folder) and `asset`
// (originals and playback proxies for media elements and frame capture). Both
// take `<scheme>://localhost/<the absolute path, percent-encoded as one
// component>`. Headless: the GTK glue hands in the request and sends the answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "core/util/io_error.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::app::file_schemes {

inline constexpr std::string_view kAssetScheme = "asset";

// A range of an open file that the answer streams; owns the descriptor.
class FileRange {
 public:
  FileRange(util::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}

  int fd() const { return fd_.get(); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  // Hands the descriptor over (e.g. to a stream that closes it).
  util::UniqueFd take_fd() { return std::move(fd_); }

 private:
  util::UniqueFd fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no content type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FileRange> file;  // set: the body is this part of the file

  // Every refusal: an empty body the web view must not keep.
  static Response failure(int status);
  std::optional<std::string_view> header(std::string_view name) const;
};

// The path of a scheme URI: after the authority, before any "?" or "#"; "/"
// when empty.
std::string_view uri_path(std::string_view uri);

// "%XX" becomes that byte. A "%" without two hex digits, or a NUL byte in the
// result, gives nothing: such a name can only be an attempt to confuse a check.
std::optional<std::string> percent_decode(std::string_view text);

// The file a request names: the URI path without its one leading "/", decoded.
std::optional<std::string> requested_file(std::string_view uri);

// A regular file opened read-only beneath the root (no "..", no symbolic link
// anywhere below the root), with its size. Other kinds of file (folders, pipes,
// devices) are refused with EACCES, never opened for reading.
struct OpenFile {
  FileRange file;  // the whole file
  std::uint64_t size;
};
[[nodiscard]] Result<OpenFile, IoError> open_regular_beneath(const std::filesystem::path& root,
                                                             std::string_view relative);

// The answer's status for a failed open: 403 for what may not be read, 404 for
// what is missing, 500 otherwise.
int status_for(const IoError& error);

// One byte range of a Range header, or why there is none.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
enum class RangeKind { whole, partial, unsatisfiable };
struct RangeChoice {
  RangeKind kind = RangeKind::whole;
  ByteRange range;
};
// A single "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
// Anything else (several ranges, other units, malformed) is ignored: the whole
// file is served, as HTTP allows.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size);

// From the file name's extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file);

// The file an `asset` URI names, opened, when the page may read it: a file of
// the open library, never the hidden folder except its thumbnails, face crops
// and playback proxies. One decision for the scheme's answers and for the web
// process's media player. Error: the answer's status (404 without a library).
struct AssetFile {
  OpenFile file;
  std::string relative;  // below the library's root
};
[[nodiscard]] Result<AssetFile, int> open_asset(const LibraryState& state, std::string_view uri);

// The `asset` scheme: a file of the open library (never the hidden folder,
// except its thumbnails, face crops and playback proxies), whole or one range.
Response serve_asset(const LibraryState& state, std::string_view uri, std::optional<std::string_view> range);

}  // namespace vornelic::app::file_schemes
