/*
 * Reads a file's first bytes, stores a thumbnail and flattens EXIF fields into text, as three
 * calls that share no state. I/O failures go back to the caller as IoError, while a thumbnail path
 * that is not under the root panics.
 */
#include "core/import/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/library/paths.h"
#include "core/oplog/share_file.h"
#include "core/thumb_cache/image_size.h"
#include "core/util/confined.h"
#include "core/util/panic.h"
#include "core/util/unicode_text.h"
#include "core/util/unique_fd.h"

namespace vornelic::import::pipeline {
namespace {

// Walks depth first and appends to the one string shared by all levels, so
// {"A":"x","B":[1,null,"y"]} gives "x 1 y".
void append_values(const nlohmann::json& value, std::string& out) {
  auto piece = [&](std::string_view text) {
    if (text.empty()) return;
    // The blank goes in only before a non-empty piece that follows other text, so skipped values
    // leave no double blanks.
    if (!out.empty()) out.push_back(' ');
    out += text;
  };
  switch (value.type()) {
    case nlohmann::json::value_t::string: piece(value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: piece(value.dump()); break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& element : value) append_values(element, out);
      break;
    default: break;
  }
}

}  // namespace

Result<std::string, IoError> read_head(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in a file's place must not hang the import.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(IoError::last());
  std::string head(kHeadBytes, '\0');
  ssize_t n = -1;
  do {
    // A read interrupted by a signal is repeated; an empty file gives 0 and so an empty head, not
    // an error.
    n = ::read(fd.get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(IoError::last());
  head.resize(static_cast<std::size_t>(n));
  return head;
}

Result<ThumbFile, IoError> write_thumb_file(const std::filesystem::path& root, const hash::ContentHash& hash,
                                            const EncodedThumb& thumb, std::int64_t generated_at) {
  const std::filesystem::path target = library::thumbnail_path(root, hash, thumb.size);
  auto stored = library::library_relative_path(root, target);
  if (!stored) VORNELIC_PANIC("thumbnail dir is always under the library root");
  auto folder = library::library_relative_path(root, target.parent_path());
  if (!folder) VORNELIC_PANIC("thumbnail dir is always under the library root");
  const auto written = VORNELIC_TRY(
      oplog::share_file::write_new_at(root, *folder, target.filename().string(), thumb.bytes));
  // Starts from the new encoding's dimensions, which stay when a file already there cannot be
  // opened or measured.
  ThumbFile file{*stored, generated_at, thumb.size, thumb.width, thumb.height};
  // The bytes on disk are then not the ones passed in, so the row must take its dimensions from
  // that file.
  if (written == oplog::share_file::WriteOutcome::AlreadyThere) {
    auto there = util::open_regular_beneath(root, *stored);
    if (const auto size = there ? thumb_cache::read_image_size(there->fd, target) : std::nullopt) {
      file.width = size->width;
      file.height = size->height;
    }
  }
  return file;
}

std::string collect_names(const nlohmann::json& fields) {
  std::string out;
  append_values(fields, out);
  // Trims only the ends; white space inside a value stays.
  return std::string(util::trim_unicode_space(out));
}

}  // namespace vornelic::import::pipeline
