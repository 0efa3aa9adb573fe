#include "core/media_types/movie.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vornelic::media_types {
namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

std::uint64_t be64(std::string_view b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

// One child box inside a parent's payload.
struct Box {
  std::string_view type;
  std::string_view payload;
};

// Iterates the child boxes of a payload. A header that is malformed or a box that
// runs outside the parent ends the level; size 0 (to the end) is taken only for
// "moov", as at the top level.
class BoxIter {
 public:
  explicit BoxIter(std::string_view parent) : rest_(parent) {}

  std::optional<Box> next() {
    if (rest_.size() < 8) return std::nullopt;
    std::uint64_t size = be32(rest_, 0);
    std::string_view type = rest_.substr(4, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (rest_.size() < 16) return end();
      size = be64(rest_, 8);
      header = 16;
      if (size < 16) return end();
    } else if (size == 0) {
      if (type != "moov") return end();
      size = rest_.size();
    } else if (size < 8) {
      return end();
    }
    if (size > rest_.size()) return end();
    Box box{type, rest_.substr(header, static_cast<std::size_t>(size) - header)};
    rest_.remove_prefix(static_cast<std::size_t>(size));
    return box;
  }

 private:
  std::optional<Box> end() {
    rest_ = {};
    return std::nullopt;
  }
  std::string_view rest_;
};

std::optional<std::string_view> child(std::string_view parent, std::string_view type) {
  BoxIter it(parent);
  while (auto box = it.next())
    if (box->type == type) return box->payload;
  return std::nullopt;
}

std::optional<std::uint64_t> mvhd_duration_ms(std::string_view p) {
  if (p.empty()) return std::nullopt;
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  if (p[0] == 1) {
    if (p.size() < 32) return std::nullopt;
    timescale = be32(p, 20);
    duration = be64(p, 24);
  } else {
    if (p.size() < 20) return std::nullopt;
    timescale = be32(p, 12);
    duration = be32(p, 16);
  }
  if (timescale == 0) return std::nullopt;
  if (duration > UINT64_MAX / 1000) return std::nullopt;
  return duration * 1000 / timescale;
}

std::optional<std::uint32_t> mdhd_timescale(std::string_view p) {
  if (p.empty()) return std::nullopt;
  std::size_t at = p[0] == 1 ? 20 : 12;
  if (p.size() < at + 4) return std::nullopt;
  return be32(p, at);
}

struct TrackSize {
  std::uint32_t width;
  std::uint32_t height;
};

std::optional<TrackSize> tkhd_size(std::string_view p) {
  if (p.empty()) return std::nullopt;
  const bool v1 = p[0] == 1;
  const std::size_t matrix = v1 ? 52 : 40;
  if (p.size() < (v1 ? 96u : 84u)) return std::nullopt;
  const std::uint32_t w = be32(p, matrix + 36);
  const std::uint32_t h = be32(p, matrix + 40);
  if (w < 0x10000 || h < 0x10000) return std::nullopt;  // below 1.0 in 16.16
  TrackSize size{w >> 16, h >> 16};
  const std::uint32_t a = be32(p, matrix), b = be32(p, matrix + 4);
  const std::uint32_t c = be32(p, matrix + 12), d = be32(p, matrix + 16);
  if (a == 0 && d == 0 && b != 0 && c != 0) std::swap(size.width, size.height);  // 90 or 270 degrees
  return size;
}

std::optional<double> stts_rate(std::string_view p, std::uint32_t timescale) {
  if (timescale == 0 || p.size() < 8) return std::nullopt;
  const std::uint64_t entries = be32(p, 4);
  const std::uint64_t available = (p.size() - 8) / 8;
  const std::uint64_t n = entries < available ? entries : available;
  std::uint64_t samples = 0;
  std::uint64_t ticks = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t count = be32(p, static_cast<std::size_t>(8 + i * 8));
    const std::uint64_t delta = be32(p, static_cast<std::size_t>(12 + i * 8));
    const std::uint64_t product = count * delta;  // both below 2^32: cannot overflow
    if (samples > UINT64_MAX - count || ticks > UINT64_MAX - product) return std::nullopt;
    samples += count;
    ticks += product;
  }
  if (samples == 0 || ticks == 0) return std::nullopt;
  return static_cast<double>(timescale) * static_cast<double>(samples) / static_cast<double>(ticks);
}

struct VideoTrack {
  std::optional<TrackSize> size;
  std::optional<double> frame_rate;
};

// A "trak" payload; nothing unless its handler is "vide".
std::optional<VideoTrack> video_track(std::string_view trak) {
  auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = child(*mdia, "hdlr");
  if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") return std::nullopt;
  VideoTrack track;
  if (auto tkhd = child(trak, "tkhd")) track.size = tkhd_size(*tkhd);
  std::optional<std::string_view> stts;
  if (auto minf = child(*mdia, "minf"))
    if (auto stbl = child(*minf, "stbl")) stts = child(*stbl, "stts");
  auto mdhd = child(*mdia, "mdhd");
  if (stts && mdhd)
    if (auto timescale = mdhd_timescale(*mdhd)) track.frame_rate = stts_rate(*stts, *timescale);
  return track;
}

constexpr std::string_view kQuickTimePrefix = "com.apple.quicktime.";

std::map<std::string, std::string> quicktime_items(std::string_view meta) {
  // A QuickTime "meta" starts with its children; an ISO one with version and flags.
  if (!(meta.size() >= 8 && meta.substr(4, 4) == "hdlr")) {
    if (meta.size() < 4) return {};
    meta.remove_prefix(4);
  }
  std::vector<std::string_view> keys;
  std::optional<std::string_view> ilst;
  BoxIter it(meta);
  while (auto box = it.next()) {
    if (box->type == "keys" && keys.empty()) {
      std::string_view p = box->payload;
      if (p.size() < 8) continue;
      const std::uint32_t count = be32(p, 4);
      p.remove_prefix(8);
      for (std::uint32_t i = 0; i < count && p.size() >= 8; ++i) {
        const std::uint32_t size = be32(p, 0);
        if (size < 8 || size > p.size()) break;
        keys.push_back(p.substr(8, size - 8));
        p.remove_prefix(size);
      }
    } else if (box->type == "ilst" && !ilst) {
      ilst = box->payload;
    }
  }
  std::map<std::string, std::string> out;
  if (!ilst) return out;
  BoxIter items(*ilst);
  while (auto item = items.next()) {
    const std::uint32_t index = be32(item->type, 0);
    if (index == 0 || index > keys.size()) continue;
    std::string_view key = keys[index - 1];
    if (!key.starts_with(kQuickTimePrefix)) continue;
    BoxIter data(item->payload);
    while (auto d = data.next()) {
      // type indicator (4 bytes), locale (4 bytes), value; 1 = UTF-8 text
      if (d->type != "data" || d->payload.size() < 8 || be32(d->payload, 0) != 1) continue;
      out.emplace(std::string(key), std::string(d->payload.substr(8)));
      break;
    }
  }
  return out;
}

}  // namespace

bool MemorySource::read_at(std::uint64_t offset, std::size_t length, std::string& out) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  out.assign(bytes_.substr(static_cast<std::size_t>(offset), length));
  return true;
}

FileSource::FileSource(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    ok_ = true;
  }
}

bool FileSource::read_at(std::uint64_t offset, std::size_t length, std::string& out) const {
  if (!ok_ || offset > size_ || length > size_ - offset) return false;
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> find_moov(const ByteSource& source) {
  const std::uint64_t file_size = source.size();
  std::uint64_t offset = 0;
  std::string header;
  for (int examined = 0; examined < kMaxTopLevelBoxes; ++examined) {
    if (file_size - offset < 8 || !source.read_at(offset, 8, header)) return std::nullopt;  // end of file
    std::uint64_t size = be32(header, 0);
    const std::string type = header.substr(4, 4);
    std::uint64_t header_len = 8;
    if (examined == 0 && type != "ftyp" && type != "moov" && type != "mdat" && type != "wide" &&
        type != "free" && type != "skip")
      return std::nullopt;
    if (size == 1) {
      std::string large;
      if (file_size - offset < 16 || !source.read_at(offset + 8, 8, large)) return std::nullopt;
      size = be64(large, 0);
      header_len = 16;
      if (size < 16) return std::nullopt;
    } else if (size == 0) {
      if (type != "moov") return std::nullopt;
      size = file_size - offset;
    } else if (size < 8) {
      return std::nullopt;
    }
    if (type == "moov") {
      const std::uint64_t payload = size - header_len;
      if (payload > kMaxMoovBytes) return std::nullopt;
      if (size > file_size - offset) return std::nullopt;  // truncated
      std::string bytes;
      if (!source.read_at(offset + header_len, static_cast<std::size_t>(payload), bytes)) return std::nullopt;
      return bytes;
    }
    if (size > file_size - offset) return std::nullopt;  // runs past the end
    offset += size;
  }
  return std::nullopt;
}

MovieInfo parse_moov(std::string_view payload) {
  MovieInfo info;
  // A "meta" directly in "moov" wins over the one inside "udta".
  std::optional<std::string_view> direct_meta;
  std::optional<std::string_view> udta_meta;
  bool have_size = false;
  BoxIter it(payload);
  while (auto box = it.next()) {
    if (box->type == "mvhd" && !info.duration_ms) {
      info.duration_ms = mvhd_duration_ms(box->payload);
    } else if (box->type == "meta" && !direct_meta) {
      direct_meta = box->payload;
    } else if (box->type == "udta" && !udta_meta) {
      udta_meta = child(box->payload, "meta");
    } else if (box->type == "trak" && !have_size) {
      auto track = video_track(box->payload);
      if (!track) continue;
      if (track->frame_rate) info.frame_rate = track->frame_rate;
      if (track->size) {
        info.width = track->size->width;
        info.height = track->size->height;
        have_size = true;
      }
    }
  }
  if (direct_meta) {
    info.quicktime_items = quicktime_items(*direct_meta);
  } else if (udta_meta) {
    info.quicktime_items = quicktime_items(*udta_meta);
  }
  return info;
}

VideoFacts video_facts(const MovieInfo& info) {
  VideoFacts facts;
  facts.frame_rate = info.frame_rate;
  if (auto it = info.quicktime_items.find("com.apple.quicktime.capture-mode"); it != info.quicktime_items.end())
    facts.capture_mode = it->second;
  facts.full_frame_rate_intent =
      info.quicktime_items.contains("com.apple.quicktime.full-frame-rate-playback-intent");
  return facts;
}

}  // namespace vornelic::media_types
