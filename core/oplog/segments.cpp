/*
 * Names, lists, numbers and deletes the segment files of one device folder. Writing and pruning
 * both start from list_segment_entries, which reads numbers out of file names with
 * parse_segment_name and sorts them; the loops that follow depend on that ascending order. No
 * state is kept here between calls: the next number comes from the folder as it is now and from
 * the mark the caller passes in, so the caller has to remember the number write_next_segment
 * returns.
 */
#include "core/oplog/segments.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/observability/log.h"
#include "core/oplog/share_file.h"
#include "core/util/confined.h"
#include "core/util/file_io.h"
#include "core/util/uuid.h"

namespace vornelic::oplog {

using util::for_each_entry_beneath;

namespace writer {

// Extra zero padding is accepted, so two names can give one number: 0000000012 and 00000000012
// both read as 12. SegmentEntry::canonical() tells them apart.
std::optional<std::uint64_t> parse_segment_name(std::string_view name) {
  if (name.size() <= kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSegmentSuffix.size());
  if (stem.size() < 10) return std::nullopt;
  for (char c : stem)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  // Twenty nines are all digits but exceed 64 bits; from_chars reports that as an error, and the
  // name is not a segment.
  if (ec != std::errc() || p != stem.data() + stem.size()) return std::nullopt;
  return value;
}

// The first test also guards the unsigned subtraction: with mark 5 and seq 3 it would wrap to a
// huge distance.
bool own_seq(std::uint64_t seq, std::uint64_t written_mark) {
  return seq <= written_mark || seq - written_mark <= kOwnSeqSlack;
}

std::string segment_name(std::uint64_t seq) { return fmt::format("{:010}{}", seq, kSegmentSuffix); }

Result<std::vector<SegmentEntry>, IoError> list_segment_entries(const std::filesystem::path& root,
                                                                std::string_view relative_dir) {
  std::vector<SegmentEntry> entries;
  VORNELIC_TRY_VOID(for_each_entry_beneath(root, relative_dir, [&](int, const char* name, bool regular) {
    std::string text = util::lossy_utf8(name);
    auto seq = parse_segment_name(text);
    if (seq && *seq <= kSegmentSeqMax) entries.push_back({*seq, std::move(text), regular});
  }));
  // Ties on the number go by name, so the order doesn't depend on how the folder lists, and
  // entries sharing a number end up adjacent.
  std::sort(entries.begin(), entries.end(), [](const SegmentEntry& a, const SegmentEntry& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.name < b.name;
  });
  return entries;
}

// A number appears twice when two regular files spell it with different padding.
Result<std::vector<std::uint64_t>, IoError> list_segment_seqs(const std::filesystem::path& root,
                                                              std::string_view relative_dir) {
  std::vector<std::uint64_t> seqs;
  for (const auto& e : VORNELIC_TRY(list_segment_entries(root, relative_dir)))
    if (e.regular) seqs.push_back(e.seq);
  return seqs;
}

Result<std::uint64_t, IoError> write_next_segment(const std::filesystem::path& root, std::string_view relative_dir,
                                                  std::string_view content, std::uint64_t written_mark) {
  auto entries = VORNELIC_TRY(list_segment_entries(root, relative_dir));
  // Clamping keeps the additions of one below from wrapping, even for a mark out of range.
  std::uint64_t highest = std::min(written_mark, kSegmentSeqMax);
  // Ascending order lets one pass follow the run. With mark 7 and entries 3, 8, 9, 12, highest
  // goes 7, 8, 9; 12 is above 10 and not counted, so the next segment is 10.
  for (const auto& e : entries) {
    // Past a recorded mark only the run right above it can be ours (a segment
    // written before a kill kept its number from being recorded): the device
    // never writes past a gap, and counting on from an entry planted beyond
    // one would leave a number its readers wait at for good.
    const bool counted = written_mark > 0 ? e.seq <= highest + 1 : own_seq(e.seq, written_mark);
    if (counted) highest = std::max(highest, e.seq);
    else
      log::warn("vornelic_core::oplog::writer", "op log: a segment name above this device's own is not counted",
                {{"folder", std::string(relative_dir)}, {"name", e.name}, {"written_mark", std::to_string(written_mark)}});
  }
  if (highest >= kSegmentSeqMax)
    return fail(IoError::with_text(std::errc::value_too_large,
                                   fmt::format("the segment numbers of {} are used up", (root / relative_dir).string())));
  const std::uint64_t next = highest + 1;
  // The number is returned only once the write succeeded; after a failure the next call works it
  // out again.
  VORNELIC_TRY_VOID(share_file::write_new(root, relative_dir, segment_name(next), content));
  return next;
}

}  // namespace writer

namespace prune {

Result<std::uint64_t, IoError> remove_segments_through(const std::filesystem::path& root,
                                                       std::string_view relative_dir, std::uint64_t limit) {
  auto entries = VORNELIC_TRY(writer::list_segment_entries(root, relative_dir));
  // Filtering comes before the newest is set aside, so a folder or oddly padded name with a high
  // number can't take the place of the real newest segment.
  std::erase_if(entries, [](const writer::SegmentEntry& e) { return !e.regular || !e.canonical(); });
  if (entries.size() < 2) return std::uint64_t{0};
  entries.pop_back();  // the newest stays, whatever the limit
  std::uint64_t removed = 0;
  for (const auto& e : entries) {
    // Deletion runs from the lowest number up, so an error midway leaves the higher segments in
    // place. With 4, 5, 6 and limit 9, 4 and 5 go.
    if (e.seq > limit) break;
    auto r = util::remove_beneath(root, std::string(relative_dir) + "/" + e.name);
    if (!r) {
      if (r.error().is_not_found()) continue;
      return fail(r.error());
    }
    ++removed;
  }
  return removed;
}

bool older_than_a_day(int dir_fd, const char* name, std::uint64_t now_ms) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const std::int64_t changed_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // A time before 1970 would become enormous once cast to unsigned; such a file counts as not old.
  if (changed_ms < 0) return false;
  const auto changed = static_cast<std::uint64_t>(changed_ms);
  // A change time ahead of now_ms is tested first, as the difference would wrap. Exactly one day
  // is not yet old.
  return now_ms > changed && now_ms - changed > kTemporaryMaxAgeMs;
}

Result<std::uint64_t, IoError> remove_stale_temporaries(const std::filesystem::path& root,
                                                        std::string_view relative_dir, std::uint64_t now_ms) {
  constexpr std::string_view kTmp = ".tmp-";
  // Names are gathered first and deleted after the listing ends, so the folder isn't changed while
  // it is being read.
  std::vector<std::string> stale;
  VORNELIC_TRY_VOID(for_each_entry_beneath(root, relative_dir, [&](int fd, const char* name, bool regular) {
    std::string_view text(name);
    auto at = text.rfind(kTmp);
    if (!regular || at == std::string_view::npos || !writer::parse_segment_name(text.substr(0, at))) return;
    auto id = text.substr(at + kTmp.size());
    // Only the spelling to_string gives is accepted; a UUID written in another form leaves the
    // file alone.
    if (!Uuid::parse(id) || Uuid::parse(id)->to_string() != id) return;
    if (older_than_a_day(fd, name, now_ms)) stale.emplace_back(text);
  }));
  std::uint64_t removed = 0;
  for (const auto& name : stale) {
    auto r = util::remove_beneath(root, std::string(relative_dir) + "/" + name);
    if (!r) {
      if (r.error().is_not_found()) continue;
      return fail(r.error());
    }
    ++removed;
  }
  return removed;
}

}  // namespace prune
}  // namespace vornelic::oplog
