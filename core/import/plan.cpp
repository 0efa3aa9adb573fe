#include "core/import/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <charconv>
#include <fmt/format.h>
#include <map>
#include <set>
#include <unordered_map>

#include "core/compute/parallel_for.h"
#include "core/exif/parse.h"
#include "core/hash/content_hash.h"
#include "core/import/media.h"
#include "core/runtime/runtime.h"
#include "core/scan/walk.h"
#include "core/thumb_cache/image_size.h"
#include "core/util/file_io.h"
#include "core/util/unicode_text.h"
#include "core/util/unique_fd.h"

namespace vornelic::import::plan {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCaptureFirstBytes = 128 << 10;
constexpr std::size_t kCaptureReadBytes = 1 << 20;  // the EXIF block of a camera file lies well within
constexpr std::size_t kMaxComponentBytes = 255;     // NAME_MAX of every common file system
// Threads of the blocking pool that read and hash the files with the planner's
// own: each file is read whole or in part, and one thread alone leaves the
// rest of the import waiting.
constexpr std::size_t kReadHelpers = 7;

// body(i) for each of `count` files, spread over the blocking pool; each i is
// written by one thread only, and the caller reads the results in order.
void for_each_file(std::size_t count, const std::function<void(std::size_t)>& body) {
  compute::parallel_for(
      [](std::function<void()> job) { asio::post(runtime::global().blocking_executor(), std::move(job)); },
      kReadHelpers, count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
      });
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A two-character month or day field: an unsigned decimal, a leading "+" allowed.
std::optional<std::uint32_t> small_field(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<std::int64_t> year_of(std::string_view four) {
  if (four.size() != 4 || !all_digits(four)) return std::nullopt;
  const std::int64_t year = (four[0] - '0') * 1000 + (four[1] - '0') * 100 + (four[2] - '0') * 10 + (four[3] - '0');
  // There is no year 0 in the calendar folder names are written in.
  if (year == 0) return std::nullopt;
  return year;
}

std::optional<std::uint32_t> month_of(std::string_view two) {
  if (two.size() != 2) return std::nullopt;
  auto m = small_field(two);
  if (!m || *m < 1 || *m > 12) return std::nullopt;
  return m;
}

// A day that exists in that month of that year (no 30 February).
std::optional<NameDate> full_date(std::int64_t year, std::uint32_t month, std::string_view two) {
  if (two.size() != 2) return std::nullopt;
  auto d = small_field(two);
  if (!d || *d < 1 || *d > util::days_in_month(year, month)) return std::nullopt;
  return NameDate{year, month, d};
}

// YYYY-MM-DD in the first ten bytes.
std::optional<NameDate> dashed_date(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto year = year_of(s.substr(0, 4));
  auto month = month_of(s.substr(5, 2));
  if (!year || !month) return std::nullopt;
  return full_date(*year, *month, s.substr(8, 2));
}

// YYYYMMDD in the first eight bytes, all digits.
std::optional<NameDate> compact_date(std::string_view s) {
  if (s.size() < 8 || !all_digits(s.substr(0, 8))) return std::nullopt;
  auto year = year_of(s.substr(0, 4));
  auto month = month_of(s.substr(4, 2));
  if (!year || !month) return std::nullopt;
  return full_date(*year, *month, s.substr(6, 2));
}

std::string date_text(const CivilDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// The last component that names something ("photos/" names photos); none for
// the root, "." and "..".
std::optional<std::string> last_name(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

// The components of `folder` below `root` (the walk built it by appending names).
std::vector<std::string> components_below(const fs::path& root, const fs::path& folder) {
  std::string base = root.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string_view rest = folder.native();
  if (!rest.starts_with(base)) return {};
  rest.remove_prefix(base.size());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) out.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& labels, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += sep;
    out += labels[i];
  }
  return out;
}

// Stem and extension as unique names split them; no extension without a "."
// after the first character.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// `stem` + `suffix` + ("." + extension), with the stem cut so that the whole
// stays within one component's bytes.
std::string fit_component(std::string_view stem, std::string_view suffix, std::optional<std::string_view> ext) {
  std::size_t tail = suffix.size() + (ext ? ext->size() + 1 : 0);
  if (tail >= kMaxComponentBytes) {
    // An extension that long is no extension worth keeping.
    std::string whole = std::string(stem) + std::string(suffix) + (ext ? "." + std::string(*ext) : "");
    return std::string(utf8_prefix(whole, kMaxComponentBytes));
  }
  std::string out(utf8_prefix(stem, kMaxComponentBytes - tail));
  out += suffix;
  if (ext) out += "." + std::string(*ext);
  return out;
}

std::optional<std::int64_t> birth_time_ms(const fs::path& file) {
  struct statx sx {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  if (sx.stx_btime.tv_sec < 0 || sx.stx_btime.tv_sec > INT64_MAX / 1000) return std::nullopt;
  return sx.stx_btime.tv_sec * 1000 + sx.stx_btime.tv_nsec / 1'000'000;
}

std::string read_capture_head(const fs::path& file, bool& ok) {
  ok = false;
  // O_NONBLOCK: a FIFO put in a file's place must not hang the planner.
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {};
  std::string head;
  std::size_t got = 0;
  // A JPEG's metadata all lies before its first scan, and the reader looks no
  // further: once the scan is within the bytes read, the rest is not needed.
  for (const std::size_t want : {kCaptureFirstBytes, kCaptureReadBytes}) {
    head.resize(want);
    while (got < head.size()) {
      const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {};
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < head.size() || thumb_cache::jpeg_first_scan(std::string_view(head).substr(0, got))) break;
  }
  head.resize(got);
  ok = true;
  return head;
}

}  // namespace

std::optional<std::int64_t> capture_ms(const fs::path& file) {
  bool ok = false;
  const std::string head = read_capture_head(file, ok);
  if (ok) {
    if (const auto capture = exif::parse::read_exif(head).capture) return capture->capture_local_ms;
  }
  if (auto mtime = file_mtime_ms(file)) return mtime;
  return birth_time_ms(file);
}

std::pair<CivilDate, CivilDate> date_span(const std::vector<fs::path>& files, std::int64_t fallback_ms,
                                          const AlreadyStored& stored) {
  if (files.empty()) {
    const CivilDate d = util::civil_from_unix_ms(fallback_ms);
    return {d, d};
  }
  std::vector<char> held(files.size(), 0);
  if (stored) for_each_file(files.size(), [&](std::size_t i) { held[i] = stored(files[i]); });
  std::vector<const fs::path*> placed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!held[i]) placed.push_back(&files[i]);
  }
  if (placed.empty()) {
    for (const auto& file : files) placed.push_back(&file);
  }
  std::vector<std::int64_t> times(placed.size());
  for_each_file(placed.size(), [&](std::size_t i) { times[i] = capture_ms(*placed[i]).value_or(fallback_ms); });
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  for (const std::int64_t ms : times) {
    first = std::min(first, ms);
    last = std::max(last, ms);
  }
  return {util::civil_from_unix_ms(first), util::civil_from_unix_ms(last)};
}

bool is_date_name(std::string_view name) {
  if (name.size() == 4) return year_of(name).has_value();
  if (name.size() == 7) return name[4] == '-' && year_of(name.substr(0, 4)) && month_of(name.substr(5, 2));
  if (name.size() == 10) return dashed_date(name).has_value();
  if (name.size() == 8) return compact_date(name).has_value();
  return false;
}

std::optional<std::pair<NameDate, std::string>> parse_dated_name(std::string_view name) {
  if (name.size() == 4 && all_digits(name)) {
    if (auto year = year_of(name)) return std::pair{NameDate{*year, {}, {}}, std::string()};
    return std::nullopt;
  }
  if (auto day = dashed_date(name)) {
    if (name.size() == 10) return std::pair{*day, std::string()};
    if (name[10] == ' ') return std::pair{*day, std::string(name.substr(11))};
    // Any other character after the date: this rule does not match (2023-07-14_Beach).
  }
  if (auto day = compact_date(name)) {
    if (name.size() == 8) return std::pair{*day, std::string()};
    if (name[8] == '_' || name[8] == ' ') return std::pair{*day, std::string(name.substr(9))};
  }
  if (const auto blank = name.rfind(' '); blank != std::string_view::npos) {
    const auto tail = name.substr(blank + 1);
    if (tail.size() == 4 && all_digits(tail)) {
      if (auto year = year_of(tail)) return std::pair{NameDate{*year, {}, {}}, std::string(name.substr(0, blank))};
    }
  }
  if (const auto blank = name.find(' '); blank != std::string_view::npos) {
    const auto head = name.substr(0, blank);
    if (head.size() == 4 && all_digits(head)) {
      if (auto year = year_of(head)) return std::pair{NameDate{*year, {}, {}}, std::string(name.substr(blank + 1))};
    }
  }
  return std::nullopt;
}

std::string sanitize_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool reserved = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                          c == '\\' || c == '|';
    const bool control = (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
    if (reserved || control) {
      out.push_back('_');
    } else {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "Untitled";

  const std::string_view first_part = std::string_view(out).substr(0, out.find('.'));
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  auto upper = [](std::string_view v) {
    std::string u(v);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  };
  const std::string head = upper(first_part);
  bool device = false;
  for (auto d : kDevices) device = device || head == d;
  if (head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' && head[3] <= '9')
    device = true;
  if (device) out.insert(first_part.size(), "_");

  if (out.size() > kMaxComponentBytes) {
    const auto [stem, ext] = split_extension(out);
    out = fit_component(stem, "", ext);
  }
  return out;
}

TakenNames taken_names(const fs::path& dir) {
  TakenNames taken;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return taken;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    taken.insert(util::to_lower_full(name));
  }
  ::closedir(d);
  return taken;
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const auto [stem, ext] = split_extension(name);
  return fit_component(stem, fmt::format(" ({})", n), ext);
}

PlannedFolder unique_name(const fs::path& root, const PlannedFolder& folder, const std::vector<fs::path>& files) {
  TakenNames taken = taken_names(root / folder.path);
  return unique_name(root, folder, files, taken);
}

PlannedFolder unique_name(const fs::path& root, const PlannedFolder& folder, const std::vector<fs::path>& files,
                          TakenNames& taken) {
  PlannedFolder out{folder.day, folder.path, {}, folder.label};
  const fs::path dest = root / folder.path;
  for (const auto& file : files) {
    const auto own = last_name(file);
    const std::string base = sanitize_component(own && util::is_valid_utf8(*own) ? *own : "Untitled");
    std::string candidate = base;
    if (dest / candidate != file)
      for (std::uint64_t n = 2; taken.contains(util::to_lower_full(candidate)); ++n) candidate = numbered_name(base, n);
    taken.insert(util::to_lower_full(candidate));
    out.files.emplace_back(file, candidate);
  }
  return out;
}

PlannedFolder month_folder(const fs::path& root, std::pair<std::int64_t, std::uint32_t> year_month,
                           const std::vector<fs::path>& files) {
  const PlannedFolder folder{std::nullopt, fmt::format("{:04}/{:04}-{:02}", year_month.first, year_month.first,
                                                       year_month.second),
                             {}, std::nullopt};
  return unique_name(root, folder, files);
}

namespace {

// The files of an import whose content an earlier file of it has (in the
// plan's order): the import places the first and skips the others as
// duplicates. Only files whose size another file shares are read.
std::set<fs::path> repeated_content(const scan::GroupedSources& walked, const compute::CancelFlag& cancel) {
  std::vector<std::pair<const fs::path*, std::uintmax_t>> files;
  std::unordered_map<std::uintmax_t, int> sizes;
  auto add = [&](const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return;
    files.emplace_back(&file, size);
    ++sizes[size];
  };
  for (const scan::SourceGroup& group : walked.groups)
    for (const auto& file : group.files) add(file);
  for (const auto& file : walked.loose_files) add(file);
  std::vector<const fs::path*> shared;
  for (const auto& [file, size] : files)
    if (sizes[size] >= 2) shared.push_back(file);
  std::vector<std::optional<hash::ContentHash>> digests(shared.size());
  for_each_file(shared.size(), [&](std::size_t i) {
    if (compute::is_cancelled(cancel)) return;
    if (auto digest = hash::hash_file(*shared[i])) digests[i] = *digest;
  });
  std::set<std::string> seen;
  std::set<fs::path> out;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    if (digests[i] && !seen.insert(digests[i]->to_hex()).second) out.insert(*shared[i]);
  }
  return out;
}

}  // namespace

std::vector<PlannedFolder> build_import_plan(const fs::path& root, const std::vector<fs::path>& sources,
                                             std::int64_t fallback_ms, const compute::CancelFlag& cancel,
                                             const AlreadyStored& already_stored) {
  const scan::GroupedSources walked = scan::group_sources(sources, cancel);
  // A folder is named and dated by the files that will be placed in it: neither
  // a file the library holds nor a second copy of one met earlier counts.
  const std::set<fs::path> repeated = repeated_content(walked, cancel);
  const AlreadyStored stored = [&](const fs::path& file) {
    return repeated.contains(file) || (already_stored && already_stored(file));
  };
  // One taken-name set per destination folder, shared by every group placed there.
  std::map<std::string, TakenNames> taken_by_path;
  auto taken_for = [&](const std::string& path) -> TakenNames& {
    auto it = taken_by_path.find(path);
    if (it == taken_by_path.end()) it = taken_by_path.emplace(path, taken_names(root / path)).first;
    return it->second;
  };

  std::vector<PlannedFolder> plan;
  for (const scan::SourceGroup& group : walked.groups) {
    std::vector<std::string> labels;
    if (group.folder == group.root) {
      if (auto name = last_name(group.root); name && util::is_valid_utf8(*name) && !is_date_name(*name))
        labels.push_back(*name);
    } else {
      for (auto& part : components_below(group.root, group.folder))
        if (util::is_valid_utf8(part) && !is_date_name(part)) labels.push_back(std::move(part));
    }

    std::optional<NameDate> name_date;
    if (auto name = last_name(group.folder); name && util::is_valid_utf8(*name)) {
      if (auto dated = parse_dated_name(*name)) {
        name_date = dated->first;
        if (!labels.empty() && labels.back() == *name) {
          if (!dated->second.empty()) {
            labels.back() = dated->second;
          } else {
            labels.pop_back();
          }
        }
      }
    }
    const std::string label = join(labels, " - ");

    CivilDate first, last;
    if (name_date && name_date->is_day()) {
      first = last = CivilDate{name_date->year, *name_date->month, *name_date->day};
    } else {
      // A year alone in the name does not move the files' own dates: the
      // folder's range is theirs.
      std::tie(first, last) = date_span(group.files, fallback_ms, stored);
    }
    std::string text = date_text(first);
    if (last != first) text += " - " + date_text(last);
    const std::string folder_name = sanitize_component(label.empty() ? text : text + " " + label);
    PlannedFolder folder{name_date && name_date->is_day() ? std::optional(first) : std::nullopt,
                         fmt::format("{}/{}", first.year, folder_name), {},
                         label.empty() ? std::nullopt : std::optional(label)};
    plan.push_back(unique_name(root, folder, group.files, taken_for(folder.path)));
  }

  std::map<std::pair<std::int64_t, std::uint32_t>, std::vector<fs::path>> months;
  std::vector<std::int64_t> loose_times(walked.loose_files.size());
  for_each_file(loose_times.size(),
                [&](std::size_t i) { loose_times[i] = capture_ms(walked.loose_files[i]).value_or(fallback_ms); });
  for (std::size_t i = 0; i < walked.loose_files.size(); ++i) {
    const CivilDate d = util::civil_from_unix_ms(loose_times[i]);
    months[{d.year, d.month}].push_back(walked.loose_files[i]);
  }
  for (const auto& [year_month, files] : months) {
    PlannedFolder folder = month_folder(root, year_month, {});
    plan.push_back(unique_name(root, folder, files, taken_for(folder.path)));
  }
  return plan;
}

}  // namespace vornelic::import::plan
