#include "core/oplog/segments.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "core/oplog/share_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"

namespace vornelic::oplog::writer {

std::optional<std::uint64_t> parse_segment_name(std::string_view name) {
  if (name.size() <= kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSegmentSuffix.size());
  if (stem.size() < 10) return std::nullopt;
  for (char c : stem)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  if (ec != std::errc() || p != stem.data() + stem.size()) return std::nullopt;
  return value;
}

std::string segment_name(std::uint64_t seq) { return fmt::format("{:010}{}", seq, kSegmentSuffix); }

Result<std::vector<std::uint64_t>, IoError> list_segment_seqs(const std::filesystem::path& root,
                                                              std::string_view relative_dir) {
  auto opened = util::open_beneath(root, relative_dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error().is_not_found()) return std::vector<std::uint64_t>{};
    return fail(opened.error());
  }
  DIR* d = ::fdopendir(opened->get());
  if (!d) return fail(IoError::last());
  (void)opened->release();  // closedir closes it
  std::vector<std::uint64_t> seqs;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(IoError::from_errno(err));
      break;
    }
    if (auto seq = parse_segment_name(util::lossy_utf8(e->d_name))) seqs.push_back(*seq);
  }
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

Result<void, IoError> write_next_segment(const std::filesystem::path& root, std::string_view relative_dir,
                                         std::string_view content) {
  auto seqs = VORNELIC_TRY(list_segment_seqs(root, relative_dir));
  std::uint64_t next = seqs.empty() ? 1 : seqs.back() + 1;
  return share_file::write_new(root, relative_dir, segment_name(next), content);
}

}  // namespace vornelic::oplog::writer
