/*
 * Hashes files to compare them with a record's digest, and separately reports which files of a set
 * are present. The two paths stay apart: is_installed reads a whole file, while a status row rests
 * on file type, size and any recorded load failure, so a present file may still have the wrong
 * digest. model_files_status takes the runtime's place from installed_runtime, and status_json
 * turns the finished rows into JSON.
 */
#include "core/download/model_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/download/load_failures.h"
#include "core/util/file_io.h"
#include "core/util/unique_fd.h"
#include "core/util/user_dirs.h"

namespace vornelic::model_store {
namespace {

// ASCII only, whatever the locale: 'A' is 65, and 65 + 32 is 'a'.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

Result<std::string, IoError> file_sha256(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(IoError::last());
  // Owned from the start, so each return below frees the context.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(IoError::with_text(std::errc::not_enough_memory, "SHA-256 could not start"));
  std::vector<char> buffer(65536);
  for (;;) {
    // A read may give fewer bytes than asked for, so only 0 means the end, and just the n bytes
    // received are hashed. A directory can be opened but fails here, which makes it an error and
    // not an empty file.
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(IoError::last());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af", so the 32 bytes of a SHA-256 give 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool digest_matches(std::string_view actual, std::string_view expected) {
  // A computed digest has 64 digits, so a record that says "unknown" (7 characters) can never
  // match.
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (lower(actual[i]) != lower(expected[i])) return false;
  return true;
}

bool is_installed(const std::filesystem::path& path, std::string_view expected_sha256) {
  // Hashes the file anew at each call, so the cost grows with the file's size.
  auto digest = file_sha256(path);
  return digest && digest_matches(*digest, expected_sha256);
}

namespace {

bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form returns false for a missing or unreachable file where the other overload
  // would throw.
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string ModelStoreError::display() const {
  if (kind == Kind::io) return "filesystem error: " + cause;
  return "app data directory not found";
}

std::optional<std::filesystem::path> models_dir() {
  auto data = util::xdg_data_dir();
  if (!data) return std::nullopt;
  return *data / "vornelic" / "onnx";
}

Result<std::filesystem::path, ModelStoreError> require_models_dir() {
  auto dir = models_dir();
  // The default kind is no_data_dir, which display() words as the missing data directory.
  if (!dir) return fail(ModelStoreError{});
  return *dir;
}

std::optional<std::filesystem::path> installed_runtime(const model_download::ModelSet& set) {
  if (!set.runtime) return std::nullopt;
  // An empty program_dir must be ruled out before joining: the result would be the bare library
  // name, looked up in the current working directory.
  if (!set.program_dir.empty() && is_regular(set.program_dir / set.runtime->library_name))
    return set.program_dir / set.runtime->library_name;
  if (is_regular(set.models_dir / set.runtime->library_name)) return set.models_dir / set.runtime->library_name;
  return std::nullopt;
}

namespace {

// What a present file takes on the disk (links followed); the record's download
// size while it is absent or cannot be asked.
std::uint64_t shown_size(const std::filesystem::path& path, bool present, std::uint64_t record) {
  if (!present) return record;
  std::error_code ec;
  // The file can vanish after the presence test; the record's size then stands in and nothing is
  // thrown.
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? record : static_cast<std::uint64_t>(size);
}

}  // namespace

std::vector<ModelFileStatus> model_files_status(const model_download::ModelSet& set) {
  std::vector<ModelFileStatus> rows;
  for (const auto& file : set.files) {
    const auto path = set.models_dir / file.file_name;
    const bool present = is_regular(path);
    // downloadable depends on the record alone, so an absent file can be downloadable and a
    // present one not. Load failures are looked up for present files only.
    rows.push_back({file.file_name, path, present, shown_size(path, present, file.size_bytes),
                    model_download::digest_known(file.sha256), present ? load_failure(path) : std::nullopt});
  }
  if (set.runtime) {
    const auto& rt = *set.runtime;
    auto found = installed_runtime(set);
    // When the library is in neither folder, the row still names its place in the models folder.
    const auto path = found.value_or(set.models_dir / rt.library_name);
    // Both digests must be pinned, the archive's and that of the library inside it. load_error is
    // not given and stays empty for this row.
    rows.push_back({rt.library_name, path, found.has_value(), shown_size(path, found.has_value(), rt.size_bytes),
                    model_download::digest_known(rt.archive_sha256) && model_download::digest_known(rt.library_sha256)});
  }
  return rows;
}

json::Value status_json(const std::vector<ModelFileStatus>& rows) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    json::Value one = json::Value::object();
    one["filename"] = row.filename;
    one["path"] = util::lossy_utf8(row.path.native());
    one["present"] = row.present;
    one["size_bytes"] = row.size_bytes;
    one["downloadable"] = row.downloadable;
    one["load_error"] = row.load_error ? json::Value(*row.load_error) : json::Value(nullptr);
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace vornelic::model_store
