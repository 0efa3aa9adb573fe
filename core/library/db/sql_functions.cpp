#include "core/library/db/sql_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library/db/fts5_postings.h"
#include "core/util/hex.h"
#include "core/util/file_io.h"
#include "core/util/json_strict.h"
#include "core/util/unicode_text.h"
#include "core/util/uuid.h"

namespace vornelic::library::db {

namespace {

// Same rules as SQLite 3.41's built-in: hex digits come in pairs; in unhex(X, Y)
// characters of Y may stand between pairs (never inside one); anything else, or a
// lone digit at the end, gives NULL.
void unhex_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string_view ignore;
  if (argc == 2) {
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    const auto* y = sqlite3_value_text(argv[1]);
    ignore = std::string_view(reinterpret_cast<const char*>(y), static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
  }
  const auto* x = sqlite3_value_text(argv[0]);
  if (x == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(x), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));

  std::string out;
  out.reserve(text.size() / 2);
  // Y may hold multi-byte UTF-8 characters: compare whole characters, not bytes.
  auto char_len = [](unsigned char lead) -> std::size_t {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
  };
  auto in_ignore = [&](std::string_view ch) {
    for (std::size_t i = 0; i < ignore.size();) {
      std::size_t n = char_len(static_cast<unsigned char>(ignore[i]));
      if (ignore.substr(i, n) == ch) return true;
      i += n;
    }
    return false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    int hi = util::hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) {
      std::size_t n = char_len(static_cast<unsigned char>(text[i]));
      if (!in_ignore(text.substr(i, n))) {
        sqlite3_result_null(ctx);
        return;
      }
      i += n;
      continue;
    }
    if (i + 1 >= text.size()) {
      sqlite3_result_null(ctx);
      return;
    }
    int lo = util::hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) {
      sqlite3_result_null(ctx);
      return;
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

std::string_view text_arg(sqlite3_value* v) {
  const auto* p = sqlite3_value_text(v);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void result_text(sqlite3_context* ctx, const std::string& text) {
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void unicode_lower_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  result_text(ctx, util::to_lower_full(text_arg(argv[0])));
}

// The top-level string members named by `keys` of an EXIF document, read with
// the event parser: no tree is built, which makes a camera or lens test over a
// whole library several times cheaper. Nothing for NULL or a text that is not a
// JSON object; a key given twice keeps its last value, as a parsed tree would.
template <std::size_t N>
struct ExifPicker : nlohmann::json_sax<nlohmann::json> {
  std::array<const char*, N> keys{};
  std::array<std::optional<std::string>, N> values{};
  int depth = 0;
  int wanted = -1;  // index of the key whose value comes next
  bool object = false;

  // A value of a wanted key that is not a string replaces an earlier string.
  void drop_wanted() {
    if (depth == 1 && wanted >= 0) values[static_cast<std::size_t>(wanted)].reset();
    wanted = -1;
  }
  bool scalar() {
    drop_wanted();
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (depth == 1 && wanted >= 0) values[static_cast<std::size_t>(wanted)] = std::move(v);
    wanted = -1;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth == 0) object = true;
    drop_wanted();
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    drop_wanted();
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    wanted = -1;
    if (depth != 1) return true;
    for (std::size_t i = 0; i < N; ++i)
      if (k == keys[i]) wanted = static_cast<int>(i);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

template <std::size_t N>
std::optional<std::array<std::optional<std::string>, N>> exif_strings(sqlite3_value* v,
                                                                      std::array<const char*, N> keys) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  ExifPicker<N> picker;
  picker.keys = keys;
  const std::string_view text = text_arg(v);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &picker) || !picker.object) return std::nullopt;
  return picker.values;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

void exif_make_model_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto doc = exif_strings<2>(argv[0], {"Primary.Make", "Primary.Model"});
  if (!doc) return sqlite3_result_null(ctx);
  const auto& [make, model] = *doc;
  if (!make && !model) return sqlite3_result_null(ctx);
  if (!make) return result_text(ctx, *model);
  if (!model) return result_text(ctx, *make);
  // Many cameras repeat the make in the model ("Canon" + "Canon EOS 5D").
  if (starts_with_ignoring_ascii_case(*model, *make)) return result_text(ctx, *model);
  result_text(ctx, *make + " " + *model);
}

void exif_lens_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto doc = exif_strings<1>(argv[0], {"Primary.LensModel"});
  if (!doc || !(*doc)[0]) return sqlite3_result_null(ctx);
  result_text(ctx, *(*doc)[0]);
}

void json_box_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  json::TextWriter out;
  for (int i = 0; i < argc; ++i) {
    out.raw(i ? "," : "[");
    out.number(sqlite3_value_double(argv[i]));
  }
  out.raw("]");
  result_text(ctx, out.take().json);
}

// The bytes of a value as the list reads a column's (text or blob alike).
std::string_view bytes_arg(sqlite3_value* v) {
  const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// A quoted id, or false for one not in its canonical form (the list then
// writes the row itself, which checks it).
bool quoted_id(json::TextWriter& out, sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    out.null();
    return true;
  }
  const auto text = bytes_arg(v);
  if (!Uuid::is_canonical_text(text)) return false;
  out.raw("\"");
  out.raw(text);
  out.raw("\"");
  return true;
}

// The item of a people list row as the list writes it, but for the root's
// parts of its two paths: a crop's path is marked by \x01 in place of its
// folder's quoted text and "/", a thumbnail's by \x02 in place of the root's
// (bytes that JSON text never holds raw). NULL where the list must write the
// row itself: an id not in its canonical form, a thumbnail path whose pieces
// are none or not UTF-8.
// (person_id, name, face_count, hidden, face_id, asset_id, asset_hash,
//  thumb_path, thumb_width, thumb_height, bbox)
void people_list_item_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  json::TextWriter out;
  out.raw(R"({"id":)");
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || !quoted_id(out, argv[0])) return sqlite3_result_null(ctx);
  out.raw(R"(,"name":)");
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) out.null();
  else out.string(bytes_arg(argv[1]));
  out.raw(R"(,"face_count":)");
  out.integer(std::clamp<std::int64_t>(sqlite3_value_int64(argv[2]), 0, std::numeric_limits<std::uint32_t>::max()));
  const bool hidden = sqlite3_value_type(argv[3]) != SQLITE_NULL && sqlite3_value_int64(argv[3]) != 0;
  out.raw(hidden ? R"(,"hidden":true)" : R"(,"hidden":false)");
  out.raw(R"(,"cover_face_id":)");
  if (!quoted_id(out, argv[4])) return sqlite3_result_null(ctx);
  out.raw(R"(,"cover_asset_id":)");
  if (!quoted_id(out, argv[5])) return sqlite3_result_null(ctx);

  // "<2 hex>/<64 hex>.<face>.webp" after the folder, when there is a face and
  // a hash of 32 bytes.
  out.raw(R"(,"cover_crop_path":)");
  const auto face = bytes_arg(argv[4]);
  const auto hash = bytes_arg(argv[6]);
  if (sqlite3_value_type(argv[4]) != SQLITE_NULL && sqlite3_value_type(argv[6]) != SQLITE_NULL && hash.size() == 32) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string crop;
    crop.reserve(1 + 2 + 1 + 64 + 1 + 36 + 6);
    crop += '\x01';
    const auto byte = [&](char c) {
      const auto b = static_cast<unsigned char>(c);
      crop += kHex[b >> 4];
      crop += kHex[b & 15];
    };
    byte(hash[0]);
    crop += '/';
    for (const char c : hash) byte(c);
    crop += '.';
    crop += face;
    crop += ".webp\"";
    out.raw(crop);
  } else {
    out.null();
  }

  // The thumbnail's path pieces as the join under a root keeps them.
  out.raw(R"(,"cover_thumb_path":)");
  if (sqlite3_value_type(argv[7]) == SQLITE_NULL) {
    out.null();
  } else {
    const auto path = bytes_arg(argv[7]);
    std::string joined;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (piece != ".." && !piece.empty()) {
        if (!joined.empty()) joined += '/';
        joined += piece;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (joined.empty() || !util::is_valid_utf8(joined)) return sqlite3_result_null(ctx);
    json::TextWriter quoted;
    quoted.string(joined);
    const std::string text = quoted.take().json;
    out.raw("\x02");
    out.raw(std::string_view(text).substr(1));
  }

  const auto u32 = [&](sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_NULL) return out.null();
    const std::int64_t n = sqlite3_value_int64(v);
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) out.integer(n);
    else out.null();
  };
  out.raw(R"(,"cover_thumb_width":)");
  u32(argv[8]);
  out.raw(R"(,"cover_thumb_height":)");
  u32(argv[9]);
  out.raw(R"(,"cover_bbox":)");
  if (sqlite3_value_type(argv[10]) == SQLITE_NULL) out.raw("null}");
  else out.raw(bytes_arg(argv[10])), out.raw("}");
  result_text(ctx, out.take().json);
}

// int64_rows(<buffer>, X, ...): appends each row's arguments as 64-bit
// integers (as sqlite3_column_int64 reads them) to the bound buffer, for a
// reader of many short rows of numbers that would otherwise pay a step and a
// column call for each value.
void int64_rows_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* out = static_cast<std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[0], kInt64RowsPointer));
  if (out == nullptr) return sqlite3_result_error(ctx, "int64_rows needs its buffer", -1);
  try {
    for (int i = 1; i < argc; ++i) out->push_back(sqlite3_value_int64(argv[i]));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}
void int64_rows_final(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

}  // namespace

int register_sql_functions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "unhex", 1, flags, nullptr, unhex_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "unhex", 2, flags, nullptr, unhex_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "unicode_lower", 1, flags, nullptr, unicode_lower_function, nullptr, nullptr,
                                  nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "exif_make_model", 1, flags, nullptr, exif_make_model_function, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "exif_lens", 1, flags, nullptr, exif_lens_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "json_box", 4, flags, nullptr, json_box_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Not deterministic: it writes through its pointer.
  rc = sqlite3_create_function_v2(db, "int64_rows", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                                  int64_rows_step, int64_rows_final, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "people_list_item", 11, flags, nullptr, people_list_item_function, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return fts5_postings::register_function(db);
}

}  // namespace vornelic::library::db
