/*
 * Reads duration, size, frame rate and QuickTime metadata from the box structure of MP4 and MOV
 * files. find_moov steps over the top-level boxes of a file and loads only the "moov" payload;
 * parse_moov walks that payload in memory with BoxIter, and video_facts picks out what
 * classification uses. Boxes are views into the payload, which must outlive them, while MovieInfo
 * owns its strings. Malformed data ends the level or leaves the value empty.
 */
#include "core/media_types/movie.h"

#include <vector>

namespace vornelic::media_types {
namespace {

using util::ByteReader;

// One child box inside a parent's payload.
struct Box {
  // Both views point into the parent's bytes; the payload excludes the header.
  std::string_view type;
  std::string_view payload;
};

// Iterates the child boxes of a payload. A header that is malformed or a box that
// runs outside the parent ends the level; size 0 (to the end) is taken only for
// "moov", as at the top level.
class BoxIter {
 public:
  explicit BoxIter(std::string_view parent) : rest_(parent) {}

  // Each call reads the header at the front of rest_ and then cuts the whole box off. A 32-bit
  // size of 1 means that the real size follows as 64 bits, which makes the header 16 bytes long.
  std::optional<Box> next() {
    const ByteReader r(rest_);
    const auto size32 = r.be32(0);
    const auto type = r.slice(4, 4);
    if (!size32 || !type) return std::nullopt;
    std::uint64_t size = *size32;
    std::size_t header = 8;
    if (size == 1) {
      const auto large = r.be64(8);
      if (!large) return end();
      size = *large;
      header = 16;
      if (size < 16) return end();
    } else if (size == 0) {
      if (*type != "moov") return end();
      size = rest_.size();
    } else if (size < 8) {
      return end();
    }
    // With the checks above, size lies between the header length and what is left, so the
    // subtraction below cannot wrap. A box of size 24 with an 8-byte header has a 16-byte payload.
    if (size > rest_.size()) return end();
    Box box{*type, rest_.substr(header, static_cast<std::size_t>(size) - header)};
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

// Returns the first match only and does not look into nested boxes. An empty result also covers a
// level that broke off before the box was reached.
std::optional<std::string_view> child(std::string_view parent, std::string_view type) {
  BoxIter it(parent);
  while (auto box = it.next())
    if (box->type == type) return box->payload;
  return std::nullopt;
}

std::optional<std::uint64_t> mvhd_duration_ms(std::string_view p) {
  const ByteReader r(p);
  const auto version = r.u8(0);
  if (!version) return std::nullopt;
  // Version 1 stores its two dates and the duration as 64 bits, which moves the timescale from
  // byte 12 to 20 and the duration from 16 to 24.
  const std::optional<std::uint64_t> timescale = *version == 1 ? r.be32(20) : r.be32(12);
  std::optional<std::uint64_t> duration = r.be32(16);
  if (*version == 1) duration = r.be64(24);
  if (!timescale || !duration || *timescale == 0) return std::nullopt;
  // Guards the multiplication by 1000. A duration of 3050 at timescale 600 gives 3050000 / 600 =
  // 5083 ms, rounded down.
  if (*duration > UINT64_MAX / 1000) return std::nullopt;
  return *duration * 1000 / *timescale;
}

// The track's own timescale, at the same offsets as in "mvhd". The "stts" deltas count in these
// units, not in those of the movie.
std::optional<std::uint32_t> mdhd_timescale(std::string_view p) {
  const ByteReader r(p);
  const auto version = r.u8(0);
  if (!version) return std::nullopt;
  return r.be32(*version == 1 ? 20 : 12);
}

struct TrackSize {
  std::uint32_t width;
  std::uint32_t height;
};

std::optional<TrackSize> tkhd_size(std::string_view p) {
  const ByteReader r(p);
  const auto version = r.u8(0);
  if (!version) return std::nullopt;
  // The display matrix starts 12 bytes later in version 1, whose dates and duration are 64-bit.
  // Its entries lie row by row, so a and b are followed by one that is skipped, then c and d.
  const std::size_t matrix = *version == 1 ? 52 : 40;
  const auto a = r.be32(matrix), b = r.be32(matrix + 4), c = r.be32(matrix + 12), d = r.be32(matrix + 16);
  const auto w = r.be32(matrix + 36), h = r.be32(matrix + 40);
  if (!a || !b || !c || !d || !w || !h) return std::nullopt;
  if (*w < 0x10000 || *h < 0x10000) return std::nullopt;  // below 1.0 in 16.16
  // Sizes are 16.16 fixed point: 0x07800000 is 1920. A zero diagonal means a quarter turn, so a
  // 1920 x 1080 track is reported as 1080 x 1920, the way it is shown.
  TrackSize size{*w >> 16, *h >> 16};
  if (*a == 0 && *d == 0 && *b != 0 && *c != 0) std::swap(size.width, size.height);  // 90 or 270 degrees
  return size;
}

// Gives the average rate over the whole track. For example, 240 samples of 100 ticks at timescale
// 24000 make 24000 * 240 / 24000 = 240 frames per second. A table without samples or ticks has no
// rate.
std::optional<double> stts_rate(std::string_view p, std::uint32_t timescale) {
  const ByteReader r(p);
  const auto entries = r.be32(4);
  if (timescale == 0 || !entries) return std::nullopt;
  std::uint64_t samples = 0;
  std::uint64_t ticks = 0;
  // A table cut short counts the entries that are there.
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const auto sample_count = r.be32(8 + i * 8), sample_delta = r.be32(12 + i * 8);
    if (!sample_count || !sample_delta) break;
    const std::uint64_t count = *sample_count, delta = *sample_delta;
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
  // The handler type follows 4 bytes of version and flags and 4 more bytes, hence offset 8 and at
  // least 12 bytes. Sound and other tracks are dropped here, before their sizes are read.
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
  // The keys and the values sit in two sibling boxes that may come in either order, so both are
  // collected first and matched after the loop.
  std::vector<std::string_view> keys;
  std::optional<std::string_view> ilst;
  BoxIter it(meta);
  while (auto box = it.next()) {
    if (box->type == "keys" && keys.empty()) {
      std::string_view p = box->payload;
      const auto count = ByteReader(p).be32(4);
      if (!count) continue;
      p.remove_prefix(8);
      for (std::uint32_t i = 0; i < *count; ++i) {
        const auto size = ByteReader(p).be32(0);
        // An entry's size includes its 8-byte header. Every accepted entry shortens p by at least
        // 8 bytes, so the payload's length bounds the loop however large the count claims to be.
        if (!size || *size < 8 || *size > p.size()) break;
        keys.push_back(p.substr(8, *size - 8));
        p.remove_prefix(*size);
      }
    } else if (box->type == "ilst" && !ilst) {
      ilst = box->payload;
    }
  }
  std::map<std::string, std::string> out;
  if (!ilst) return out;
  BoxIter items(*ilst);
  while (auto item = items.next()) {
    // An item's type field is no name but a big-endian index into the keys, starting at 1: the
    // bytes 0, 0, 0, 2 select keys[1].
    const std::uint32_t index = ByteReader(item->type).be32(0).value_or(0);  // 0: no key
    if (index == 0 || index > keys.size()) continue;
    std::string_view key = keys[index - 1];
    if (!key.starts_with(kQuickTimePrefix)) continue;
    BoxIter data(item->payload);
    while (auto d = data.next()) {
      // type indicator (4 bytes), locale (4 bytes), value; 1 = UTF-8 text
      if (d->type != "data" || d->payload.size() < 8 || ByteReader(d->payload).be32(0) != 1u) continue;
      // emplace keeps the first value when a key comes up again.
      out.emplace(std::string(key), std::string(d->payload.substr(8)));
      break;
    }
  }
  return out;
}

}  // namespace

// Returns the payload without its header. It gives up at the first broken box, since the next one
// can only be found through a correct size, and after kMaxTopLevelBoxes boxes.
std::optional<std::string> find_moov(const util::ByteSource& source) {
  const std::uint64_t file_size = source.size();
  std::uint64_t offset = 0;
  std::string header;
  for (int examined = 0; examined < kMaxTopLevelBoxes; ++examined) {
    // offset never passes file_size, because each size is checked against the remainder before it
    // is added. That keeps this subtraction from wrapping.
    if (file_size - offset < 8 || !source.read_at(offset, 8, header)) return std::nullopt;  // end of file
    const auto size32 = ByteReader(header).be32(0);
    if (!size32) return std::nullopt;
    std::uint64_t size = *size32;
    const std::string type = header.substr(4, 4);
    std::uint64_t header_len = 8;
    // A file that does not begin with one of these types is not taken for a movie, so the loop
    // does not hop through unrelated data.
    if (examined == 0 && type != "ftyp" && type != "moov" && type != "mdat" && type != "wide" &&
        type != "free" && type != "skip")
      return std::nullopt;
    if (size == 1) {
      std::string large;
      if (file_size - offset < 16 || !source.read_at(offset + 8, 8, large)) return std::nullopt;
      const auto size64 = ByteReader(large).be64(0);
      if (!size64) return std::nullopt;
      size = *size64;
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
      // The limit is checked before the read, so a false size in the header cannot cause a huge
      // allocation.
      if (payload > kMaxMoovBytes) return std::nullopt;
      if (size > file_size - offset) return std::nullopt;  // truncated
      std::string bytes;
      if (!source.read_at(offset + header_len, static_cast<std::size_t>(payload), bytes)) return std::nullopt;
      return bytes;
    }
    // This box is stepped over by its size alone, so a large "mdat" costs one header read.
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
      // Video tracks are read until one has a usable size. A track without one may still supply
      // the frame rate, which stays unless a later track replaces it.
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
