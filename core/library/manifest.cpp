/*
 * Turns the library manifest and the device identity into JSON and back, and moves both between
 * memory and disk. Each from_json passes its text through parse_object, then takes members out one
 * at a time, and the first bad member ends the parse with a plain message. The functions that
 * touch files check for UTF-8 before parsing and wrap such a message in a LibraryError that
 * carries the path. The last two functions work out a readable name for this computer.
 */
#include "core/library/manifest.h"

#include <unistd.h>

#include <climits>

#include "core/util/confined.h"
#include "core/util/atomic_file.h"
#include "core/util/file_io.h"
#include "core/util/json_strict.h"

namespace vornelic::library {
namespace {

using json::Value;

// The pointer refers into `obj`, so callers keep the parsed Value in a local for as long as they
// use it. A member that is present but null is returned like any other; checking its type is the
// caller's task.
Result<const Value*, std::string> member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(json::missing_field(key).display());
  return &*it;
}

Result<Uuid, std::string> uuid_member(const Value& obj, const char* key) {
  const Value* v = VORNELIC_TRY(member(obj, key));
  if (!v->is_string()) return fail(json::invalid_type(key, "a UUID string").display());
  auto u = Uuid::parse(v->get_ref<const std::string&>());
  if (!u) return fail("invalid UUID in `" + std::string(key) + "`");
  return *u;
}

// Rejecting arrays, numbers and strings at the root here lets member() look up keys without
// checking the type again.
Result<Value, std::string> parse_object(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error().display());
  if (!v->is_object()) return fail(std::string("invalid type: expected an object"));
  return std::move(*v);
}

}  // namespace

std::string Manifest::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["library_uuid"] = library_uuid.to_string();
  return json::to_pretty(v);
}

Result<Manifest, std::string> Manifest::from_json(std::string_view text) {
  Value obj = VORNELIC_TRY(parse_object(text));
  const Value* sv = VORNELIC_TRY(member(obj, "schema_version"));
  // Accepts an integer stored as unsigned, or as signed but not negative; -1, 3.0 and "3" are all
  // refused.
  if (!sv->is_number_unsigned() && !(sv->is_number_integer() && sv->get<std::int64_t>() >= 0))
    return fail(json::invalid_type("schema_version", "an unsigned 32-bit integer").display());
  std::uint64_t version = sv->get<std::uint64_t>();
  // Checked before the cast, which would turn 4294967296 into 0. Only the range is tested: a
  // version above kSupportedSchemaVersion still parses, so success does not mean the library is
  // supported.
  if (version > UINT32_MAX) return fail(std::string("`schema_version` out of range for u32"));
  Manifest m;
  m.schema_version = static_cast<std::uint32_t>(version);
  m.library_uuid = VORNELIC_TRY(uuid_member(obj, "library_uuid"));
  return m;
}

Result<Manifest, LibraryError> Manifest::read(const std::filesystem::path& root, std::string_view relative) {
  // Only for error texts; the read takes root and relative separately so that it can stay beneath
  // the root.
  auto path = root / relative;
  auto text = util::read_beneath(root, relative, kManifestMaxBytes);
  if (!text) return fail(LibraryError::io(path, text.error()));
  if (!util::is_valid_utf8(*text))
    return fail(LibraryError::io(path, IoError::with_text(std::errc::illegal_byte_sequence,
                                                          "stream did not contain valid UTF-8")));
  auto m = from_json(*text);
  if (!m) return fail(LibraryError::manifest_malformed(path, m.error()));
  return *m;
}

Result<void, LibraryError> Manifest::write(const std::filesystem::path& folder, const Manifest& m) {
  // The name is appended directly, so to write the file that kHiddenManifest names, `folder` must
  // be the .vornelic folder and not the library root.
  auto w = util::atomic_file::write_file(folder / "library.json", m.to_json());
  if (!w) return fail(LibraryError::io(w.error().path(), w.error().cause()));
  return {};
}

std::string DeviceIdentity::to_json() const {
  Value v = Value::object();
  v["id"] = id.to_string();
  v["name"] = name;
  return json::to_pretty(v);
}

Result<DeviceIdentity, std::string> DeviceIdentity::from_json(std::string_view text) {
  Value obj = VORNELIC_TRY(parse_object(text));
  DeviceIdentity d;
  d.id = VORNELIC_TRY(uuid_member(obj, "id"));
  const Value* name = VORNELIC_TRY(member(obj, "name"));
  if (!name->is_string()) return fail(json::invalid_type("name", "a string").display());
  d.name = name->get<std::string>();
  return d;
}

Result<DeviceIdentity, LibraryError> DeviceIdentity::load_or_create(const std::filesystem::path& local_data_dir,
                                                                    std::string_view name) {
  auto path = local_data_dir / "device.json";
  auto text = util::read_file(path);
  // Only a file that does not exist leads to a new identity. On any other read error, such as
  // denied permission, creating one would replace an id this computer already has. `name` is used
  // on this path alone; an existing file keeps its stored name.
  if (!text && text.error().is_not_found()) {
    DeviceIdentity d{Uuid::new_v4(), std::string(name)};
    std::error_code ec;
    std::filesystem::create_directories(local_data_dir, ec);
    if (ec) return fail(LibraryError::io(local_data_dir, IoError{ec, {}}));
    auto w = util::atomic_file::write_file(path, d.to_json());
    if (!w) return fail(LibraryError::io(w.error().path(), w.error().cause()));
    // Reached only once the file is written, so a caller never gets a new id that the next start
    // would not find.
    return d;
  }
  if (!text) return fail(LibraryError::io(path, text.error()));
  if (!util::is_valid_utf8(*text))
    return fail(LibraryError::io(path, IoError::with_text(std::errc::illegal_byte_sequence,
                                                          "stream did not contain valid UTF-8")));
  auto d = from_json(*text);
  if (!d) return fail(LibraryError::device_malformed(path, d.error()));
  return *d;
}

std::string pretty_hostname(std::string_view text) {
  std::string result;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving past the end stops the loop after a last line that has no newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    char quote = 0;
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      quote = value.front();
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash is literal inside single quotes, and so is one at the very end. With double
      // quotes, "My \"Lab\"" becomes My "Lab".
      if (value[i] == '\\' && i + 1 < value.size() && quote != '\'') {
        out += value[++i];
      } else {
        out += value[i];
      }
    }
    result = out;  // the last assignment wins, as in a shell
  }
  return result;
}

std::string device_name(const std::filesystem::path& machine_info) {
  if (auto text = util::read_file(machine_info)) {
    std::string pretty = pretty_hostname(*text);
    if (!pretty.empty() && util::is_valid_utf8(pretty)) return pretty;
  }
  // The zeroed buffer and the length one short of it leave a terminator even if gethostname cuts
  // the name without adding one.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string h(host);
    if (!h.empty() && util::is_valid_utf8(h)) return h;
  }
  return "LocalHost";
}

}  // namespace vornelic::library
