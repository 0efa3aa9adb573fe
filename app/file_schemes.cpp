/*
 * Turns a page's request for a library file into an answer: a status, headers and, on success, a
 * descriptor with the byte range to stream. A request goes from serve_asset to open_asset, which
 * cuts the path out of the URI, decodes it, checks it against the library root and the hidden
 * folder, and only then opens it. Decoding has to come before the checks, or an encoded "/" would
 * pass them unseen. choose_range then weighs the Range header against the size of the file just
 * opened. Nothing here keeps state between requests.
 */
#include "app/file_schemes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "app/assets.h"
#include "core/library/paths.h"
#include "core/util/confined.h"
#include "core/util/hex.h"
#include "core/util/relative_path.h"

namespace vornelic::app::file_schemes {
namespace {

constexpr std::string_view kNoStore = "no-store";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a signed char holds for bytes
           // above 0x7F, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only text that is digits to its last character. from_chars takes no sign or leading
// space for an unsigned type, the end check refuses a tail as in "12x", and a number beyond 64
// bits gives nothing instead of a wrapped value.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Playback proxies of the hidden folder: proxies/<shard>/<name>.mp4 (never the
// ".mp4.tmp-<uuid>" files a running build writes).
bool is_proxy_key(std::string_view below_hidden) {
  constexpr std::string_view kArea = "proxies/";
  if (!below_hidden.starts_with(kArea)) return false;
  std::string_view rest = below_hidden.substr(kArea.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view name = rest.substr(slash + 1);
  // Exactly one folder level is let through: "ab/x.mp4" passes, "ab/c/x.mp4" does not. The length
  // test refuses a bare ".mp4".
  return name.find('/') == std::string_view::npos && name.size() > 4 && name.ends_with(".mp4");
}

// What of the hidden folder the page may read: thumbnails, face crops, proxies.
bool hidden_area_allowed(const std::filesystem::path& root, std::string_view relative) {
  // The whole first component has to match, because open_asset calls this for any path that merely
  // begins with the hidden folder's name.
  std::string_view first = relative.substr(0, relative.find('/'));
  if (first != library::kHiddenFolder) return false;
  if (library::paths::hidden_folder_components(root, root / std::string(relative))) return true;
  // The size test guards the substr: for the hidden folder itself the start would lie past the
  // end, and substr would throw.
  return relative.size() > first.size() && is_proxy_key(relative.substr(first.size() + 1));
}

Response with_range_headers(Response response, std::uint64_t size, const RangeChoice& choice) {
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (choice.kind == RangeKind::partial) {
    // The last position in Content-Range is inclusive: 50 bytes from offset 100 of a 1000-byte
    // file read "bytes 100-149/1000". A partial range has at least one byte, so the subtraction
    // cannot wrap.
    response.headers.emplace_back(
        "Content-Range",
        fmt::format("bytes {}-{}/{}", choice.range.first, choice.range.first + choice.range.length - 1, size));
  }
  return response;
}

Response serve_asset_file(const LibraryState& state, std::string_view uri, std::optional<std::string_view> range) {
  auto opened = open_asset(state, uri);
  if (!opened) return Response::failure(opened.error());
  // A view into opened, which must outlive it. Taking the descriptor out further down leaves this
  // string untouched.
  std::string_view relative = opened->relative;
  std::uint64_t size = opened->file.size;
  RangeChoice choice = choose_range(range, size);
  if (choice.kind == RangeKind::unsatisfiable) {
    Response refused = Response::failure(416);
    // The refusal names the file's size, so the client can ask again for a range that fits.
    refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return refused;
  }
  Response response;
  response.status = choice.kind == RangeKind::partial ? 206 : 200;
  response.content_type = std::string(content_type_for(relative));
  response.file.emplace(opened->file.file.take_fd(), choice.range.first, choice.range.length);
  return with_range_headers(std::move(response), size, choice);
}

}  // namespace

Response Response::failure(int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Cache-Control", std::string(kNoStore));
  return r;
}

// The view points into this response's headers and must not be used after they change or the
// response is gone. If a name was added twice, the first one is found.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string_view uri_path(std::string_view uri) {
  auto colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = util::hex_value(text[i + 1]);
      int lo = util::hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The result is not scanned again, so "%252F"
      // becomes the text "%2F".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> requested_file(std::string_view uri) {
  std::string_view path = uri_path(uri);
  if (path.starts_with('/')) path.remove_prefix(1);
  return percent_decode(path);
}

Result<OpenFile, IoError> open_regular_beneath(const std::filesystem::path& root, std::string_view relative) {
  util::RegularFile opened = VORNELIC_TRY(util::open_regular_beneath(root, relative));
  return OpenFile{FileRange(std::move(opened.fd), 0, opened.size), opened.size};
}

int status_for(const IoError& error) {
  if (error.code == std::errc::permission_denied || error.code == std::errc::operation_not_permitted) return 403;
  if (error.is_not_found() || error.code == std::errc::not_a_directory || error.code == std::errc::is_a_directory)
    return 404;
  return 500;
}

RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeChoice whole{RangeKind::whole, {0, size}};
  if (!header) return whole;
  std::string_view value = trim(*header);
  auto eq = value.find('=');
  if (eq == std::string_view::npos || !iequals(trim(value.substr(0, eq)), "bytes")) return whole;
  std::string_view range_text = trim(value.substr(eq + 1));
  if (range_text.find(',') != std::string_view::npos) return whole;
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = trim(range_text.substr(0, dash));
  std::string_view last_text = trim(range_text.substr(dash + 1));
  RangeChoice unsatisfiable{RangeKind::unsatisfiable, {}};
  // The suffix form: "bytes=-500" of a 2000-byte file gives first 1500 and length 500. A suffix
  // longer than the file is cut to its size, so the subtraction cannot go below zero.
  if (first_text.empty()) {
    auto suffix = parse_digits(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    std::uint64_t length = std::min(*suffix, size);
    return {RangeKind::partial, {size - length, length}};
  }
  auto first = parse_digits(first_text);
  if (!first) return whole;
  // For an empty file size - 1 would wrap to the largest value. The 0 is never served, as the
  // check against size below refuses every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto asked = parse_digits(last_text);
    if (!asked || *asked < *first) return whole;
    last = std::min(*asked, last);
  }
  // This must come before the subtraction, since a start past the end can exceed the clamped last.
  // With 1000 bytes, "bytes=900-5000" gives last 999 and length 100, while "bytes=1000-" is
  // refused.
  if (*first >= size) return unsatisfiable;
  return {RangeKind::partial, {*first, last - *first + 1}};
}

std::string_view content_type_for(std::string_view file) {
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr std::array<Entry, 24> kTypes{{
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},       {"png", "image/png"},
      {"webp", "image/webp"},     {"gif", "image/gif"},         {"heic", "image/heic"},
      {"heif", "image/heif"},     {"avif", "image/avif"},       {"jxl", "image/jxl"},
      {"tif", "image/tiff"},      {"tiff", "image/tiff"},       {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},    {"svg", "image/svg+xml"},     {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},     {"mov", "video/quicktime"},   {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},  {"3gp", "video/3gpp"},
      {"mts", "video/mp2t"},      {"m2ts", "video/mp2t"},       {"ogv", "video/ogg"},
  }};
  std::string_view name = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".jpg" alone gets the general type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view extension = name.substr(dot + 1);
  for (const auto& entry : kTypes)
    if (iequals(entry.extension, extension)) return entry.type;
  return "application/octet-stream";
}

Result<AssetFile, int> open_asset(const LibraryState& state, std::string_view uri) {
  auto library = state.library();
  if (!library) return fail(404);
  auto file = requested_file(uri);
  if (!file) return fail(403);
  auto relative = util::relative_below(library->root, *file);
  if (!relative || relative->empty() || !file->starts_with('/')) return fail(403);  // the root itself is no file
  if (relative->starts_with(library::kHiddenFolder) && !hidden_area_allowed(library->root, *relative)) return fail(403);
  auto opened = open_regular_beneath(library->root, *relative);
  if (!opened) return fail(status_for(opened.error()));
  return AssetFile{std::move(*opened), std::move(*relative)};
}

Response serve_asset(const LibraryState& state, std::string_view uri, std::optional<std::string_view> range) {
  // Our pages are another origin than the files: frame capture needs the
  // answer readable (an untainted canvas), for our origin only.
  Response answer = serve_asset_file(state, uri, range);
  // Added once serve_asset_file has returned, so refusals carry it as well as files.
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(assets::kOrigin));
  return answer;
}

}  // namespace vornelic::app::file_schemes
