/*
 * Decides what kind of source a file is from its leading bytes and the extension in its path; the
 * file itself is not opened here. The signature tests look at the head alone, and the match
 * functions combine them with file_extension, giving a SourceKind, or nullopt when none of their
 * kinds fits. Where both are consulted, either one is usually enough, so a misnamed file can match
 * by its bytes and an unrecognised head by its name. RAW and video go by extension alone.
 */
#include "core/thumb_cache/sniff.h"

#include <array>
#include <cstring>
#include <string>

#include "core/util/byte_reader.h"
#include "core/util/file_io.h"

namespace vornelic::thumb_cache {
namespace {

// A head shorter than the signature yields a shorter substr, which compares unequal, so no length
// check is needed before the call.
bool starts_with(std::string_view head, std::string_view sig) { return head.substr(0, sig.size()) == sig; }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && is_xml_space(s[i])) ++i;
}

// The end of the head also ends a name, so a head cut right after "<svg" still matches.
bool is_name_end(std::string_view s, std::size_t i) {
  return i >= s.size() || is_xml_space(s[i]) || s[i] == '>' || s[i] == '/';
}

// At a '<': true when the element's local name is "svg" ("<svg", "<svg:svg").
bool is_svg_root_at(std::string_view s, std::size_t i) {
  std::size_t end = i + 1;
  while (!is_name_end(s, end)) ++end;
  std::string_view qname = s.substr(i + 1, end - i - 1);
  if (auto colon = qname.rfind(':'); colon != std::string_view::npos) qname = qname.substr(colon + 1);
  return qname == "svg";
}

}  // namespace

// Gives the text after the last dot of the last path component, with ASCII letters lowered:
// "/a/IMG.tar.GZ/" gives "gz". A name ending in a dot gives an empty string, not nullopt.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  std::string_view component = text;
  if (slash != std::string::npos) component.remove_prefix(slash + 1);
  // Without this, the second dot of ".." would pass as the start of an empty extension.
  if (component == "..") return std::nullopt;
  const auto dot = component.rfind('.');
  // A leading dot marks a hidden file, so ".png" has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The whole component is checked, so invalid bytes before the dot also leave the file without an
  // extension.
  if (!util::is_valid_utf8(component)) return std::nullopt;
  std::string ext(component.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The names must be lower case and without a dot, since file_extension returns them that way.
bool has_extension(const std::filesystem::path& path, std::initializer_list<std::string_view> names) {
  const auto ext = file_extension(path);
  if (!ext) return false;
  for (auto name : names)
    if (*ext == name) return true;
  return false;
}

bool has_raw_extension(const std::filesystem::path& path) {
  return has_extension(path, {"cr2", "cr3", "nef", "arw", "raf", "dng", "orf", "rw2", "raw", "pef", "srw",
                              "sr2", "nrw", "x3f", "3fr", "iiq"});
}

bool is_jpeg_signature(std::string_view head) { return starts_with(head, "\xFF\xD8\xFF"); }

bool is_png_signature(std::string_view head) { return starts_with(head, "\x89PNG\r\n\x1A\n"); }

bool is_gif_signature(std::string_view head) { return starts_with(head, "GIF87a") || starts_with(head, "GIF89a"); }

bool is_tiff_signature(std::string_view head) {
  // The explicit lengths keep the NUL bytes: a plain literal would end at the first one and
  // shorten the signature to "II*" or "MM".
  return starts_with(head, std::string_view("II*\x00", 4)) || starts_with(head, std::string_view("MM\x00*", 4));
}

bool is_ico_signature(std::string_view head) { return starts_with(head, std::string_view("\x00\x00\x01\x00", 4)); }

bool is_webp_signature(std::string_view head) {
  // The length test must come first, because substr(8) throws on a head of fewer than 8 bytes.
  return head.size() >= 12 && starts_with(head, "RIFF") && head.substr(8, 4) == "WEBP";
}

bool is_jxl_signature(std::string_view head) {
  static constexpr std::string_view kContainer("\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A", 12);
  // A bare codestream is known by two bytes, the boxed container by twelve.
  return starts_with(head, "\xFF\x0A") || (head.size() >= 12 && starts_with(head, kContainer));
}

bool is_avif_signature(std::string_view head) {
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") return false;
  // Only the major brand is read; the compatible brands after it are not consulted.
  const auto brand = head.substr(8, 4);
  return brand == "avif" || brand == "avis";
}

bool is_iso_bmff_signature(std::string_view head) { return head.size() >= 12 && head.substr(4, 4) == "ftyp"; }

bool is_bmp_signature(std::string_view head) {
  // "BM" alone starts plenty of text files; a BMP's 14-byte file header is followed
  // by a DIB header whose size is one of the known versions, and the pixel data
  // cannot start inside those headers.
  const util::ByteReader r(head);
  const auto dib = r.le32(14), offset = r.le32(10);
  if (!dib || !offset || !r.matches(0, "BM")) return false;
  static constexpr std::array<std::uint32_t, 8> kDibSizes{12, 16, 40, 52, 56, 64, 108, 124};
  bool known = false;
  for (auto size : kDibSizes) known = known || size == *dib;
  if (!known) return false;
  // For a 40-byte DIB header the pixel data may start at 54 at the earliest.
  return *offset >= 14 + *dib;
}

// Accepts an optional UTF-8 byte order mark and white space, then either an <svg> element directly
// or an XML declaration whose prolog leads to one. The index never passes the head's size, which
// keeps each substr valid.
bool is_svg_signature(std::string_view head) {
  std::size_t i = 0;
  if (starts_with(head, "\xEF\xBB\xBF")) i = 3;
  skip_space(head, i);
  const std::string_view rest = head.substr(i);
  if (starts_with(rest, "<svg")) return is_svg_root_at(head, i);
  if (!starts_with(rest, "<?xml")) return false;
  // Any XML document begins "<?xml"; only an <svg> root element makes it an SVG.
  // Walk the prolog: declaration, processing instructions, comments, DOCTYPE.
  while (i < head.size()) {
    skip_space(head, i);
    if (i >= head.size() || head[i] != '<') return false;
    const std::string_view at = head.substr(i);
    if (starts_with(at, "<?")) {
      // The search starts after "<?" so that the "?" of "<?>" cannot also close it. A part left
      // unclosed within the head means no match.
      const auto end = head.find("?>", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (starts_with(at, "<!--")) {
      // Starting four bytes on keeps the dashes of "<!--" from counting towards "-->".
      const auto end = head.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
    } else if (starts_with(at, "<!DOCTYPE")) {
      std::size_t n = i + 9;
      skip_space(head, n);
      // The name must be followed by another byte of the head: if the head ends right after "svg",
      // the name might go on, and the answer is false.
      const std::size_t name = n;
      while (n < head.size() && !is_xml_space(head[n]) && head[n] != '>' && head[n] != '[') ++n;
      // The DOCTYPE names the root element; a head cut inside it still says enough.
      return n < head.size() && head.substr(name, n - name) == "svg";
    } else if (starts_with(at, "<!")) {
      // The DOCTYPE test is case-sensitive, so "<!doctype html>" ends here.
      return false;
    } else {
      return is_svg_root_at(head, i);
    }
  }
  return false;
}

// The tests run in order and the first hit wins, so an extension can outrank a later signature:
// GIF bytes named "a.bmp" give Bmp.
std::optional<SourceKind> match_jpeg_png(std::string_view head, const std::filesystem::path& path) {
  if (is_jpeg_signature(head) || has_extension(path, {"jpg", "jpeg"})) return SourceKind::JpegPng;
  if (is_png_signature(head) || has_extension(path, {"png"})) return SourceKind::JpegPng;
  if (is_bmp_signature(head) || has_extension(path, {"bmp"})) return SourceKind::Bmp;
  if (is_gif_signature(head) || has_extension(path, {"gif"})) return SourceKind::Gif;
  if (is_ico_signature(head) || has_extension(path, {"ico"})) return SourceKind::Ico;
  // Many RAW formats start with the TIFF signature; a "II*" head named "a.nef" falls through here
  // and is left to match_raw.
  if (is_tiff_signature(head) && !has_raw_extension(path)) return SourceKind::Tiff;
  if (has_extension(path, {"tif", "tiff"})) return SourceKind::Tiff;
  return std::nullopt;
}

std::optional<SourceKind> match_modern(std::string_view head, const std::filesystem::path& path) {
  if (is_webp_signature(head) || has_extension(path, {"webp"})) return SourceKind::WebP;
  if (is_avif_signature(head) || has_extension(path, {"avif"})) return SourceKind::Avif;
  if (is_jxl_signature(head) || has_extension(path, {"jxl"})) return SourceKind::JpegXl;
  return std::nullopt;
}

std::optional<SourceKind> match_svg(std::string_view head, const std::filesystem::path& path) {
  if (is_svg_signature(head) || has_extension(path, {"svg"})) return SourceKind::Svg;
  return std::nullopt;
}

std::optional<SourceKind> match_raw(std::string_view, const std::filesystem::path& path) {
  if (has_raw_extension(path)) return SourceKind::Raw;
  return std::nullopt;
}

std::optional<SourceKind> match_heic(std::string_view head, const std::filesystem::path& path) {
  if (has_extension(path, {"heic", "heif", "hif"})) return SourceKind::Heif;
  // Guards the substr below, which needs a head reaching offset 8 and a full four-byte brand.
  if (head.size() >= 12) {
    const auto brand = head.substr(8, 4);
    if (brand == "mif1" || brand == "heic" || brand == "heix" || brand == "hevc") return SourceKind::Heif;
  }
  return std::nullopt;
}

std::optional<SourceKind> match_video(std::string_view, const std::filesystem::path& path) {
  if (has_extension(path, {"mov", "mp4", "m4v", "mkv", "avi", "mts", "3gp", "3g2", "mpg", "wmv", "webm", "m2ts",
                           "mpeg"}))
    return SourceKind::Video;
  return std::nullopt;
}

}  // namespace vornelic::thumb_cache
