#include "core/query/buckets.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/library/catalog_indexes.h"
#include "core/library/db/transaction.h"
#include "core/library/paths.h"
#include "core/query/capture_extremes.h"
#include "core/page/errors.h"
#include "core/query/side_by_side.h"
#include "core/util/file_io.h"
#include "core/util/panic.h"

namespace vornelic::query {

using page::ThumbMap;
using page::catalog;
using page::check_failed;
using page::thumbs_json;

namespace {

using library::LibraryError;
using library::db::ColumnType;
using library::db::Connection;
using library::db::Statement;

// The reference statement: every live row's key formatted in SQL, the samples
// ranked by window functions over all of them.
constexpr std::string_view kBucketsAsWritten =
    "WITH keyed AS (\n"
    "  SELECT\n"
    "    CASE\n"
    "      WHEN capture_time IS NULL THEN ''\n"
    "      ELSE strftime(?1, capture_time / 1000, 'unixepoch', ?2)\n"
    "    END AS bucket_key,\n"
    "    id, favorite, rating, capture_time\n"
    "  FROM assets\n"
    "  WHERE deleted_at IS NULL\n"
    "),\n"
    "ranked AS (\n"
    "  SELECT bucket_key, id,\n"
    "    COUNT(*) OVER (PARTITION BY bucket_key) AS bucket_count,\n"
    "    ROW_NUMBER() OVER (\n"
    "      PARTITION BY bucket_key\n"
    "      ORDER BY favorite DESC,\n"
    "        (rating IS NULL) ASC,\n"
    "        rating DESC,\n"
    "        capture_time DESC,\n"
    "        id ASC\n"
    "    ) AS rn\n"
    "  FROM keyed\n"
    ")\n"
    "SELECT bucket_key, bucket_count, id AS sample_id\n"
    "FROM ranked\n"
    "WHERE rn <= ?3\n"
    "ORDER BY bucket_key DESC, rn ASC";

constexpr std::string_view kInBucketUndated =
    "SELECT id FROM assets\nWHERE deleted_at IS NULL AND capture_time IS NULL\nORDER BY id ASC";
constexpr std::string_view kInBucketAsWritten =
    "SELECT id FROM assets\nWHERE deleted_at IS NULL\nAND capture_time IS NOT NULL\n"
    "AND strftime(?1, capture_time / 1000, 'unixepoch', ?2) = ?3\nORDER BY capture_time DESC, id ASC";
constexpr std::string_view kInBucketRange =
    "SELECT id FROM assets\nWHERE deleted_at IS NULL\nAND capture_time >= ?1 AND capture_time < ?2\n"
    "ORDER BY capture_time DESC, id ASC";

// Fast plan: the counts come from the per-hour summary; only an hour that a
// period boundary cuts (a viewer offset that is not whole hours) is counted in
// the index, from the boundary up.
constexpr std::string_view kCountRange =
    "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL AND capture_time >= ?1 AND capture_time < ?2";
// Unmarked assets (not favourite, no rating) are ordered among themselves by
// capture time and id alone: the newest twelve of them are the only ones that
// can be samples. Marked assets are few; the best twelve of a bucket's, in the
// sample order, take part in the ranking. Without statistics the planner
// prefers the capture index's equality on deleted_at for them and reads every
// asset of the period. One statement per bucket: unmarked rows, then marked.
constexpr std::string_view kSamplesRange =
    "SELECT 0 AS marked, id, capture_time, 0 AS favorite, NULL AS rating FROM (\n"
    "SELECT id, capture_time FROM assets\n"
    "WHERE deleted_at IS NULL AND capture_time >= ?1 AND capture_time < ?2 AND favorite IS 0 AND rating IS NULL\n"
    "ORDER BY capture_time DESC, id ASC LIMIT ?3)\n"
    "UNION ALL\n"
    "SELECT 1, id, capture_time, favorite, rating FROM (\n"
    "SELECT id, capture_time, favorite, rating FROM assets INDEXED BY idx_browse_marked_ranked\n"
    "WHERE deleted_at IS NULL AND NOT (favorite IS 0 AND rating IS NULL)\n"
    "AND capture_time >= ?1 AND capture_time < ?2\n"
    "ORDER BY favorite DESC, (rating IS NULL) ASC, rating DESC, capture_time DESC, id ASC LIMIT ?3)";
constexpr std::string_view kSamplesUndated =
    "SELECT 0 AS marked, id, capture_time, 0 AS favorite, NULL AS rating FROM (\n"
    "SELECT id, capture_time FROM assets\n"
    "WHERE deleted_at IS NULL AND capture_time IS NULL AND favorite IS 0 AND rating IS NULL\n"
    "ORDER BY id ASC LIMIT ?1)\n"
    "UNION ALL\n"
    "SELECT 1, id, capture_time, favorite, rating FROM (\n"
    "SELECT id, capture_time, favorite, rating FROM assets INDEXED BY idx_browse_marked_ranked\n"
    "WHERE deleted_at IS NULL AND NOT (favorite IS 0 AND rating IS NULL)\n"
    "AND capture_time IS NULL\n"
    "ORDER BY favorite DESC, (rating IS NULL) ASC, rating DESC, capture_time DESC, id ASC LIMIT ?1)";

// A stored value with SQLite's ordering: NULL < numbers < text < blobs.
struct Value {
  ColumnType type = ColumnType::Null;
  std::int64_t i = 0;
  double r = 0;
  std::string bytes;

  static Value read(const Statement& st, int col) {
    Value v;
    v.type = st.column_type(col);
    switch (v.type) {
      case ColumnType::Integer: v.i = st.column_int64(col); break;
      case ColumnType::Real: v.r = st.column_double(col); break;
      case ColumnType::Text: v.bytes = st.column_text(col); break;
      case ColumnType::Blob: {
        auto b = st.column_blob(col);
        v.bytes.assign(b.begin(), b.end());
        break;
      }
      case ColumnType::Null: break;
    }
    return v;
  }
  int rank() const {
    switch (type) {
      case ColumnType::Null: return 0;
      case ColumnType::Integer:
      case ColumnType::Real: return 1;
      case ColumnType::Text: return 2;
      case ColumnType::Blob: return 3;
    }
    return 0;
  }
};

int compare(const Value& a, const Value& b) {
  if (a.rank() != b.rank()) return a.rank() < b.rank() ? -1 : 1;
  switch (a.rank()) {
    case 0: return 0;
    case 1: {
      if (a.type == ColumnType::Integer && b.type == ColumnType::Integer) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      const long double x = a.type == ColumnType::Integer ? static_cast<long double>(a.i) : a.r;
      const long double y = b.type == ColumnType::Integer ? static_cast<long double>(b.i) : b.r;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    default: {
      const int c = std::memcmp(a.bytes.data(), b.bytes.data(), std::min(a.bytes.size(), b.bytes.size()));
      if (c != 0) return c < 0 ? -1 : 1;
      return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
    }
  }
}

struct Candidate {
  std::string id;
  Value capture_time;
  Value favorite;  // integer 0 for the unmarked
  Value rating;    // NULL for the unmarked
};

// favorite DESC, (rating IS NULL) ASC, rating DESC, capture_time DESC, id ASC.
bool sample_before(const Candidate& a, const Candidate& b) {
  if (int c = compare(a.favorite, b.favorite); c != 0) return c > 0;
  const bool an = a.rating.type == ColumnType::Null;
  const bool bn = b.rating.type == ColumnType::Null;
  if (an != bn) return !an;
  if (int c = compare(a.rating, b.rating); c != 0) return c > 0;
  if (int c = compare(a.capture_time, b.capture_time); c != 0) return c > 0;
  return a.id < b.id;
}

Result<Uuid, LibraryError> sample_id(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(check_failed("bucket sample id " + text + " is not a UUID"));
  return *id;
}

// A bucket whose samples are still to be read: its key, its count and the
// capture times it covers (none for the bucket without date).
struct Pending {
  std::string key;
  std::int64_t count = 0;
  std::optional<calendar::TimeRange> range;
};

// The sample statements of one connection, prepared when first needed.
struct SampleReader {
  Connection& conn;
  std::optional<Statement> range;
  std::optional<Statement> undated;

  // The samples of one bucket, from kSamplesRange or kSamplesUndated.
  Result<Bucket, LibraryError> read(const Pending& p) {
    Bucket b;
    b.key = p.key;
    b.count = p.count < 0 ? 0 : static_cast<std::uint64_t>(p.count);
    const auto candidates = VORNELIC_TRY(best(p));
    for (const auto& c : candidates) b.sample_asset_ids.push_back(VORNELIC_TRY(sample_id(c.id)));
    return b;
  }

  // At most kSamples candidates of the bucket (or of the capture times it
  // covers), in sample order.
  Result<std::vector<Candidate>, LibraryError> best(const Pending& p) {
    auto& slot = p.range ? range : undated;
    if (!slot) slot.emplace(VORNELIC_TRY(catalog(conn.prepare(p.range ? kSamplesRange : kSamplesUndated))));
    Statement& st = *slot;
    st.reset();
    if (p.range) st.bind(1, p.range->begin).bind(2, p.range->end);
    st.bind(p.range ? 3 : 1, static_cast<std::int64_t>(buckets::kSamples));
    std::vector<Candidate> candidates;
    candidates.reserve(2 * buckets::kSamples);
    bool marked = false;
    while (VORNELIC_TRY(catalog(st.step()))) {
      Candidate c;
      c.id = st.column_text(1);
      c.capture_time = Value::read(st, 2);
      c.favorite = Value::read(st, 3);
      c.rating = Value::read(st, 4);
      marked |= st.column_int64(0) != 0;
      candidates.push_back(std::move(c));
    }
    st.reset();
    if (marked) std::stable_sort(candidates.begin(), candidates.end(), sample_before);
    if (candidates.size() > static_cast<std::size_t>(buckets::kSamples)) candidates.resize(buckets::kSamples);
    return candidates;
  }
};

std::vector<Uuid> samples_of(std::span<const Bucket> buckets) {
  std::vector<Uuid> out;
  for (const auto& b : buckets) out.insert(out.end(), b.sample_asset_ids.begin(), b.sample_asset_ids.end());
  return out;
}

Result<std::vector<Bucket>, LibraryError> list_as_written(Connection& conn, calendar::Granularity g,
                                                          const calendar::Zone& zone) {
  auto st = VORNELIC_TRY(catalog(conn.prepare(kBucketsAsWritten)));
  st.bind(1, calendar::key_format(g)).bind(2, zone.modifier()).bind(3, std::int64_t{buckets::kSamples});
  std::vector<Bucket> out;
  while (VORNELIC_TRY(catalog(st.step()))) {
    std::string key = VORNELIC_TRY(catalog(st.read_text(0)));
    const Uuid id = VORNELIC_TRY(sample_id(VORNELIC_TRY(catalog(st.read_text(2)))));
    if (out.empty() || out.back().key != key) {
      const auto count = VORNELIC_TRY(catalog(st.read_int64(1)));
      out.push_back(Bucket{std::move(key), count < 0 ? 0 : static_cast<std::uint64_t>(count), {id}});
    } else {
      out.back().sample_asset_ids.push_back(id);
    }
  }
  return out;
}

// The dated buckets that `hours` (newest first) hold, with their counts. A
// period whose hours are not all among them gets a partial count. None when a
// zone's change of offset inside an hour leaves its period boundary outside it.
Result<std::optional<std::vector<Pending>>, LibraryError> dated_buckets(Connection& conn, std::span<const HourCount> hours,
                                                         calendar::Granularity g, const calendar::Zone& zone) {
  std::vector<Pending> out;
  std::optional<Statement> count_range;
  // The bucket being summed: hours arrive newest first, so a period's hours
  // are consecutive.
  struct Open {
    calendar::LocalDate date;
    std::int64_t count = 0;
  };
  std::optional<Open> open;
  auto close = [&] {
    if (!open) return;
    out.push_back(Pending{calendar::key_of(open->date, g), open->count, calendar::period_range(open->date, g, zone)});
    open.reset();
  };
  auto add = [&](const calendar::LocalDate& date, std::int64_t n) {
    if (n <= 0) return;
    if (open && calendar::same_period(open->date, date, g)) {
      open->count += n;
      return;
    }
    close();
    open = Open{date, n};
  };
  for (const auto& h : hours) {
    const auto hour = calendar::hour_range(h.hour);
    const auto newer = calendar::local_date(hour.end - 1, zone);
    const auto older = calendar::local_date(hour.begin, zone);
    if (calendar::same_period(newer, older, g)) {
      add(newer, h.live);
      continue;
    }
    // A period starts inside this hour (periods are longer than an hour, so
    // only one): count the part from that start on.
    const auto start = calendar::period_range(newer, g, zone).begin;
    if (!(hour.begin < start && start < hour.end)) {
      VORNELIC_ASSERT(zone.is_local(), "a period boundary lies inside the hour that crosses it");
      return std::nullopt;
    }
    if (!count_range) count_range.emplace(VORNELIC_TRY(catalog(conn.prepare(kCountRange))));
    count_range->reset();
    count_range->bind(1, start).bind(2, hour.end);
    const std::int64_t upper = VORNELIC_TRY(catalog(count_range->single_int64()));
    add(newer, upper);
    add(older, h.live - upper);
  }
  close();
  return std::optional(std::move(out));
}

// The buckets with their counts, from the summary; none when the calendar
// arithmetic is not exact for this catalog and zone.
Result<std::optional<std::vector<Pending>>, LibraryError> pending_buckets(Connection& conn, calendar::Granularity g,
                                                                          const calendar::Zone& zone,
                                                                          std::vector<HourCount>& hours) {
  const auto extremes = VORNELIC_TRY(live_capture_extremes(conn));
  if (!extremes.ranges_exact(zone)) return std::nullopt;

  std::vector<Pending> out;
  if (extremes.any) {
    hours = VORNELIC_TRY(live_capture_hours(conn));
    auto dated = VORNELIC_TRY(dated_buckets(conn, hours, g, zone));
    if (!dated) return std::nullopt;
    out = std::move(*dated);
  }
  const std::int64_t undated = VORNELIC_TRY(live_undated_count(conn));
  if (undated > 0) out.push_back(Pending{"", undated, std::nullopt});
  return out;
}

// One row of browse_hour_samples: a count n, n fixed records of the
// candidates in sample order (id 16 bytes, capture time, favourite, a rating
// flag and the rating, where its thumbnail rows start), then the thumbnail
// rows (per candidate a count, then size, width, height and the path below the
// library root). Little-endian. Only plain candidates are stored so (canonical
// ids, integer marks); an hour with any other is left to the statements.
constexpr std::size_t kRecord = 16 + 8 + 8 + 1 + 8 + 4;

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(u >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
std::int64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

// A candidate with plain values, compared as sample_before compares them.
struct Pick {
  std::int64_t favorite = 0;
  bool rated = false;
  std::int64_t rating = 0;
  std::int64_t capture_time = 0;
  Uuid id;
  // Where its thumbnail rows are: 0 and the offset in its bucket's copy of
  // them, or -1 (read from `assets`: looked up).
  std::int32_t copy = -1;
  std::uint32_t thumbs_at = 0;

  // Canonical ids order as their bytes do.
  bool before(const Pick& o) const {
    if (favorite != o.favorite) return favorite > o.favorite;
    if (rated != o.rated) return rated;
    if (rated && rating != o.rating) return rating > o.rating;
    if (capture_time != o.capture_time) return capture_time > o.capture_time;
    return id < o.id;
  }
};

std::optional<Pick> plain(const Candidate& c) {
  if (c.capture_time.type != ColumnType::Integer || c.favorite.type != ColumnType::Integer) return std::nullopt;
  if (c.rating.type != ColumnType::Null && c.rating.type != ColumnType::Integer) return std::nullopt;
  auto id = Uuid::parse(c.id);
  if (!id || id->to_string() != c.id) return std::nullopt;
  return Pick{c.favorite.i, c.rating.type == ColumnType::Integer, c.rating.i, c.capture_time.i, *id, -1, 0};
}

std::optional<std::string> encode_hour(std::span<const Candidate> candidates, const ThumbMap& thumbs) {
  std::string records;
  std::string rows;
  put32(records, static_cast<std::uint32_t>(candidates.size()));
  for (const auto& c : candidates) {
    const auto p = plain(c);
    if (!p) return std::nullopt;
    records.append(reinterpret_cast<const char*>(p->id.bytes.data()), p->id.bytes.size());
    put64(records, p->capture_time);
    put64(records, p->favorite);
    records.push_back(p->rated ? 1 : 0);
    put64(records, p->rating);
    put32(records, static_cast<std::uint32_t>(rows.size()));
    const auto it = thumbs.find(p->id);
    const std::size_t n = it == thumbs.end() ? 0 : it->second.size();
    put32(rows, static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      const auto& row = it->second[k];
      put32(rows, row.size);
      put32(rows, row.width);
      put32(rows, row.height);
      put32(rows, static_cast<std::uint32_t>(row.path.size()));
      rows += row.path;
    }
  }
  return records + rows;
}

// The records of a stored row, when it is one encode_hour wrote (the rows
// part is checked where it is read).
std::optional<std::size_t> stored_count(std::span<const std::uint8_t> blob) {
  if (blob.size() < 4) return std::nullopt;
  const std::size_t n = get32(blob.data());
  if (n > static_cast<std::size_t>(buckets::kSamples) || blob.size() < 4 + n * kRecord) return std::nullopt;
  return n;
}

Pick stored_pick(std::span<const std::uint8_t> blob, std::size_t i) {
  const std::uint8_t* p = blob.data() + 4 + i * kRecord;
  Pick out;
  std::memcpy(out.id.bytes.data(), p, 16);
  out.capture_time = get64(p + 16);
  out.favorite = get64(p + 24);
  out.rated = p[32] != 0;
  out.rating = get64(p + 33);
  out.thumbs_at = get32(p + 41);
  return out;
}

// The thumbnail rows at `at` of a stored row's rows part, paths resolved
// below `root`; none when the row is cut short.
std::optional<std::vector<page::ThumbRow>> stored_thumbs(std::span<const std::uint8_t> rows, std::size_t at,
                                                         const std::filesystem::path& root) {
  const auto need = [&](std::size_t n) { return at + n <= rows.size(); };
  if (!need(4)) return std::nullopt;
  const std::uint32_t n = get32(rows.data() + at);
  at += 4;
  if (n > (rows.size() - at) / 16) return std::nullopt;
  std::vector<page::ThumbRow> out;
  out.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    if (!need(16)) return std::nullopt;
    page::ThumbRow row;
    row.size = get32(rows.data() + at);
    row.width = get32(rows.data() + at + 4);
    row.height = get32(rows.data() + at + 8);
    const std::uint32_t len = get32(rows.data() + at + 12);
    at += 16;
    if (!need(len)) return std::nullopt;
    row.path = util::lossy_utf8_moved(library::paths::resolve_library_path_text(
        root, std::string_view(reinterpret_cast<const char*>(rows.data() + at), len)));
    at += len;
    out.push_back(std::move(row));
  }
  return out;
}

// The best kSamples so far of one bucket, and the thumbnail rows of those
// that came from stored hours (copied out of their rows, as encoded).
struct Top {
  std::vector<Pick> picks;
  std::string rows;

  bool takes(const Pick& p) const {
    return picks.size() < static_cast<std::size_t>(buckets::kSamples) || p.before(picks.back());
  }
  void add(const Pick& p) {
    picks.insert(std::upper_bound(picks.begin(), picks.end(), p, [](const Pick& a, const Pick& b) { return a.before(b); }), p);
    if (picks.size() > static_cast<std::size_t>(buckets::kSamples)) picks.pop_back();
  }
  // A stored hour's candidates, best first: the rest stop at the first that
  // does not make it. False when the row is not one encode_hour wrote.
  bool add_stored(std::span<const std::uint8_t> blob) {
    const auto n = stored_count(blob);
    if (!n) return false;
    const std::size_t records = 4 + *n * kRecord;
    const std::size_t rows_size = blob.size() - records;
    for (std::size_t i = 0; i < *n; ++i) {
      Pick p = stored_pick(blob, i);
      if (!takes(p)) break;
      const std::size_t end = i + 1 < *n ? stored_pick(blob, i + 1).thumbs_at : rows_size;
      if (p.thumbs_at > end || end > rows_size) return false;
      const std::size_t at = rows.size();
      rows.append(reinterpret_cast<const char*>(blob.data() + records + p.thumbs_at), end - p.thumbs_at);
      p.copy = 0;
      p.thumbs_at = static_cast<std::uint32_t>(at);
      add(p);
    }
    return true;
  }
};

// The hours that may be read from `assets` while listing from the stored
// hours; beyond it the buckets are read side by side instead.
constexpr std::size_t kMaxDirectHours = 256;

// A listing and the stamps it was read at, when every part of it saw the
// same assets and thumbnail rows (only then may it be reused).
struct Listing {
  std::vector<Bucket> buckets;
  ThumbMap thumbs;
  std::optional<BrowseStamps> stamps;
  std::optional<ChangeClock> clock;  // read with the stamps
};

// The listing from the stored hour samples on `conn` (in its read
// transaction): every hour that lies wholly inside a bucket gives its stored
// candidates; an hour a period boundary cuts, or one without a stored row, is
// read from `assets` for the part of it in the bucket. None when that is too
// many hours (a large change since the open) or finds a value that is not
// plain.
// A listing from the stored hours with its samples' thumbnail rows still in a
// list (the reply's map is made once, from all parts).
struct StoredListing {
  Listing listing;
  std::vector<std::pair<Uuid, std::vector<page::ThumbRow>>> rows;
};

Result<std::optional<StoredListing>, LibraryError> list_from_hours(Connection& conn, const std::filesystem::path* root,
                                                             std::span<const Pending> pending,
                                                             std::span<const HourCount> hours) {
  Listing out;
  out.buckets.reserve(pending.size());
  std::vector<Top> tops(pending.size());
  std::vector<Uuid> to_look_up;
  std::vector<std::pair<Uuid, std::vector<page::ThumbRow>>> stored_rows;
  // A bucket is done once the hours have passed below it: its samples, and
  // the rows of those that came from stored hours.
  bool cut_short = false;
  const auto finish = [&](std::size_t j) {
    Bucket b;
    b.key = pending[j].key;
    b.count = pending[j].count < 0 ? 0 : static_cast<std::uint64_t>(pending[j].count);
    for (const auto& p : tops[j].picks) {
      b.sample_asset_ids.push_back(p.id);
      if (root == nullptr) continue;
      if (p.copy < 0) {
        to_look_up.push_back(p.id);
        continue;
      }
      const auto& copy = tops[j].rows;
      auto rows = stored_thumbs(std::span(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size()), p.thumbs_at, *root);
      if (!rows) cut_short = true;
      else if (!rows->empty()) stored_rows.emplace_back(p.id, std::move(*rows));
    }
    tops[j] = Top{};
    out.buckets.push_back(std::move(b));
  };

  auto rows = VORNELIC_TRY(catalog(conn.prepare(fmt::format(
      "SELECT hour, samples FROM {} WHERE hour <= ?1 AND hour >= ?2 ORDER BY hour DESC",
      library::catalog_indexes::kHourSamplesTable))));
  bool have_row = false;
  if (!hours.empty()) {
    rows.bind(1, hours.front().hour).bind(2, hours.back().hour);
    have_row = VORNELIC_TRY(catalog(rows.step()));
  }
  SampleReader reader{conn, {}, {}};
  const std::size_t dated = pending.empty() || pending.back().range ? pending.size() : pending.size() - 1;
  std::size_t first = 0;  // the newest bucket not wholly newer than the hour
  std::size_t direct = 0;
  // Candidates read from `assets` for `range`, offered to `top`.
  const auto add_read = [&](Top& top, const Pending& range) -> Result<bool, LibraryError> {
    for (const auto& c : VORNELIC_TRY(reader.best(range))) {
      const auto p = plain(c);
      if (!p) return false;
      if (!top.takes(*p)) break;
      top.add(*p);
    }
    return true;
  };
  for (const auto& h : hours) {
    const auto hour = calendar::hour_range(h.hour);
    while (first < dated && pending[first].range->begin >= hour.end) finish(first++);
    while (have_row && rows.column_int64(0) > h.hour) have_row = VORNELIC_TRY(catalog(rows.step()));
    const bool stored = have_row && rows.column_int64(0) == h.hour && rows.column_type(1) == ColumnType::Blob;
    for (std::size_t j = first; j < dated && pending[j].range->end > hour.begin; ++j) {
      const auto& range = *pending[j].range;
      if (stored && range.begin <= hour.begin && hour.end <= range.end && tops[j].add_stored(rows.column_blob_view(1)))
        continue;
      if (++direct > kMaxDirectHours) return std::nullopt;
      const calendar::TimeRange part{std::max(range.begin, hour.begin), std::min(range.end, hour.end)};
      if (!VORNELIC_TRY(add_read(tops[j], Pending{{}, 0, part}))) return std::nullopt;
    }
  }
  while (first < dated) finish(first++);
  if (dated < pending.size()) {
    // The undated bucket as the statements read it.
    Bucket b = VORNELIC_TRY(reader.read(pending.back()));
    if (root != nullptr) to_look_up.insert(to_look_up.end(), b.sample_asset_ids.begin(), b.sample_asset_ids.end());
    out.buckets.push_back(std::move(b));
  }
  if (cut_short) return std::nullopt;
  if (root != nullptr && !to_look_up.empty()) {
    ThumbMap looked_up = VORNELIC_TRY(page::thumbs::thumbs_on_connection(conn, *root, to_look_up));
    for (auto& [id, r] : looked_up) stored_rows.emplace_back(id, std::move(r));
  }
  return std::optional<StoredListing>(StoredListing{std::move(out), std::move(stored_rows)});
}

// The rows of every sample as the reply holds them (ids are unique).
ThumbMap map_of(std::vector<std::pair<Uuid, std::vector<page::ThumbRow>>>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ThumbMap out;
  for (auto& [id, r] : rows) out.try_emplace(out.end(), id, std::move(r));
  return out;
}


// Buckets per side-by-side part: below this, starting one costs more than
// the statements it takes over.
constexpr std::size_t kBucketsPerPart = 32;

// Runs of whole buckets with about as many hours each, for listing from the
// stored hours side by side: per run its buckets [first, end) and hours.
struct HourRun {
  std::size_t first = 0;
  std::size_t end = 0;
  std::span<const HourCount> hours;
};

// The hours a stored listing reads per part at least.
constexpr std::size_t kHoursPerPart = 2048;

std::vector<HourRun> hour_runs(library::db::Pool& pool, std::span<const Pending> pending,
                               std::span<const HourCount> hours) {
  const std::size_t dated = pending.empty() || pending.back().range ? pending.size() : pending.size() - 1;
  // Per dated bucket the first of its hours and one past its last (newest
  // first; an hour a boundary cuts belongs to both of its buckets).
  std::vector<std::pair<std::size_t, std::size_t>> spans(dated, {0, 0});
  std::size_t h = 0;
  for (std::size_t j = 0; j < dated; ++j) {
    const auto& range = *pending[j].range;
    while (h < hours.size() && calendar::hour_range(hours[h].hour).begin >= range.end) ++h;
    std::size_t last = h;
    while (last < hours.size() && calendar::hour_range(hours[last].hour).end > range.begin) ++last;
    spans[j] = {h, last};
    // The next bucket starts at the last hour again when a boundary cuts it.
    if (last > h && calendar::hour_range(hours[last - 1].hour).begin < range.begin) h = last - 1;
    else h = last;
  }
  const std::size_t parts = dated == 0 ? 1 : std::min(dated, side_by_side::parts_for(pool, hours.size(), kHoursPerPart));
  std::vector<HourRun> out;
  std::size_t first = 0;
  for (std::size_t k = 0; k < parts; ++k) {
    std::size_t end = first;
    const std::size_t until = hours.size() * (k + 1) / parts;
    while (end < dated && (end == first || spans[end - 1].second < until)) ++end;
    if (k + 1 == parts) end = pending.size();
    if (end == first) continue;
    const std::size_t hb = first < dated ? spans[first].first : hours.size();
    const std::size_t he = std::min(end, dated) > first ? spans[std::min(end, dated) - 1].second : hb;
    out.push_back(HourRun{first, end, hours.subspan(hb, std::max(hb, he) - hb)});
    first = end;
  }
  if (!out.empty()) out.back().end = pending.size();
  return out;
}

// The stored listing read in those runs side by side; none when a run saw
// other assets than `stamps` or cannot list from the stored hours.
Result<std::optional<Listing>, LibraryError> list_from_hours_in_parts(library::db::Pool& pool,
                                                                      const std::filesystem::path* root,
                                                                      std::span<const Pending> pending,
                                                                      std::span<const HourRun> runs,
                                                                      const BrowseStamps& stamps) {
  std::vector<std::optional<StoredListing>> parts(runs.size());
  std::vector<char> same_thumbs(runs.size(), 0);
  VORNELIC_TRY_VOID(side_by_side::run(pool, runs.size(), [&](std::size_t t, Connection& conn, const BrowseStamps& seen)
                                                          -> Result<void, LibraryError> {
    if (seen.assets != stamps.assets) return {};
    const auto& run = runs[t];
    parts[t] = VORNELIC_TRY(list_from_hours(conn, root, pending.subspan(run.first, run.end - run.first), run.hours));
    same_thumbs[t] = seen.thumbs == stamps.thumbs;
    return {};
  }));
  Listing out;
  out.buckets.reserve(pending.size());
  std::vector<std::pair<Uuid, std::vector<page::ThumbRow>>> rows;
  bool all_same_thumbs = true;
  for (std::size_t t = 0; t < parts.size(); ++t) {
    if (!parts[t]) return std::nullopt;
    auto& part = parts[t]->listing;
    std::move(part.buckets.begin(), part.buckets.end(), std::back_inserter(out.buckets));
    std::move(parts[t]->rows.begin(), parts[t]->rows.end(), std::back_inserter(rows));
    all_same_thumbs &= same_thumbs[t] != 0;
  }
  out.thumbs = map_of(rows);
  // Thumbnail rows changed between the reads: right now, but not to keep.
  if (all_same_thumbs) out.stamps = stamps;
  return std::optional<Listing>(std::move(out));
}

// The fast plan. The buckets and counts come from one read; their samples
// (and with `root` their thumbnail rows) are read side by side on connections
// of their own, each checking that it sees the assets that read saw (else
// everything is read again on one connection).
Result<Listing, LibraryError> list_fast(library::db::Pool& pool, const std::filesystem::path* root,
                                        calendar::Granularity g, const calendar::Zone& zone) {
  // From the stored hours; else every bucket's samples side by side; else all
  // on one connection.
  enum class Way { stored, in_parts, one };
  for (Way way : {Way::stored, Way::in_parts, Way::one}) {
    const bool in_parts = way != Way::one;
    std::vector<Pending> pending;
    BrowseStamps stamps;
    std::optional<ChangeClock> clock;
    std::size_t part_count = 1;
    std::vector<HourCount> hours;
    std::vector<HourRun> runs;
    {
      auto conn = VORNELIC_TRY(catalog(pool.acquire()));
      // One read snapshot for all the statements of this part.
      auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
      stamps = VORNELIC_TRY(read_stamps(*conn));
      clock = VORNELIC_TRY(read_change_clock(*conn));
      auto found = VORNELIC_TRY(pending_buckets(*conn, g, zone, hours));
      if (found && way == Way::stored) {
        runs = hour_runs(pool, *found, hours);
        if (runs.size() <= 1) {
          if (auto stored = VORNELIC_TRY(list_from_hours(*conn, root, *found, hours))) {
            stored->listing.thumbs = map_of(stored->rows);
            stored->listing.stamps = stamps;
            stored->listing.clock = clock;
            return std::move(stored->listing);
          }
          continue;
        }
        pending = std::move(*found);
      }
      // Else read from the stored hours below, side by side.
      if (runs.empty()) {
        Listing out;
        out.stamps = stamps;
        out.clock = clock;
        if (!found) {
          out.buckets = VORNELIC_TRY(list_as_written(*conn, g, zone));
        } else {
          pending = std::move(*found);
          if (in_parts) part_count = side_by_side::parts_for(pool, pending.size(), kBucketsPerPart);
          if (part_count <= 1) {
            SampleReader reader{*conn, {}, {}};
            for (const auto& p : pending) out.buckets.push_back(VORNELIC_TRY(reader.read(p)));
          }
        }
        if (!found || part_count <= 1) {
          if (root != nullptr) out.thumbs = VORNELIC_TRY(page::thumbs::thumbs_on_connection(*conn, *root, samples_of(out.buckets)));
          return out;
        }
      }
    }
    if (!runs.empty()) {
      if (auto stored = VORNELIC_TRY(list_from_hours_in_parts(pool, root, pending, runs, stamps))) {
        if (stored->stamps) stored->clock = clock;
        return std::move(*stored);
      }
      continue;
    }

    struct Portion {
      ThumbMap thumbs;
      bool same_assets = false;
      bool same_thumbs = false;
    };
    std::vector<Bucket> buckets(pending.size());
    std::vector<Portion> parts(part_count);
    VORNELIC_TRY_VOID(side_by_side::run(pool, part_count, [&](std::size_t t, Connection& conn, const BrowseStamps& seen)
                                                         -> Result<void, LibraryError> {
      if (seen.assets != stamps.assets) return {};
      parts[t].same_assets = true;
      const std::size_t begin = pending.size() * t / part_count;
      const std::size_t end = pending.size() * (t + 1) / part_count;
      SampleReader reader{conn, {}, {}};
      for (std::size_t i = begin; i < end; ++i) buckets[i] = VORNELIC_TRY(reader.read(pending[i]));
      if (root != nullptr) {
        const std::span<const Bucket> mine(buckets.data() + begin, end - begin);
        parts[t].thumbs = VORNELIC_TRY(page::thumbs::thumbs_on_connection(conn, *root, samples_of(mine)));
      }
      parts[t].same_thumbs = seen.thumbs == stamps.thumbs;
      return {};
    }));
    // Assets changed between the reads: the parts may not fit together.
    if (!std::all_of(parts.begin(), parts.end(), [](const Portion& p) { return p.same_assets; })) continue;

    Listing out;
    out.buckets = std::move(buckets);
    bool same_thumbs = true;
    for (auto& part : parts) {
      out.thumbs.merge(part.thumbs);
      same_thumbs &= part.same_thumbs;
    }
    if (same_thumbs) {
      out.stamps = stamps;
      out.clock = clock;
    }
    return out;
  }
  VORNELIC_PANIC("the listing on one connection always returns");
}

// A listing this process made, with what it was read at.
struct Kept {
  std::shared_ptr<const BucketList> list;
  BrowseStamps stamps;
  std::optional<ChangeClock> clock;
};

// Changed hours beyond this are read in full instead: a large import or a
// restore of much of the trash touches most buckets anyway.
constexpr std::size_t kMaxChangedHours = 4096;

std::int64_t hour_at(std::int64_t ms) {
  constexpr std::int64_t kHour = 3'600'000;
  return ms / kHour - (ms % kHour < 0 ? 1 : 0);
}

// `kept` brought up to date: only the buckets that hold a changed hour are
// read again (counts, samples and their thumbnail rows), in one read
// transaction; the others are taken over. None when it cannot be done exactly
// (another epoch, too many changes, capture times the calendar arithmetic does
// not cover); the caller then reads everything afresh.
Result<std::optional<Listing>, LibraryError> list_changed(library::db::Pool& pool, const std::filesystem::path& root,
                                                          calendar::Granularity g, const calendar::Zone& zone,
                                                          Kept& kept) {
  if (!kept.clock) return std::nullopt;
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
  const BrowseStamps stamps = VORNELIC_TRY(read_stamps(*conn));
  const auto clock = VORNELIC_TRY(read_change_clock(*conn));
  if (!clock || clock->epoch != kept.clock->epoch || clock->clock < kept.clock->clock) return std::nullopt;
  const auto changed = VORNELIC_TRY(changed_hours_since(*conn, kept.clock->clock, kMaxChangedHours));
  if (changed.size() > kMaxChangedHours) return std::nullopt;

  // The periods to read again: key -> first day (none for the undated bucket).
  std::map<std::string, std::optional<calendar::LocalDate>> periods;
  if (!changed.empty() && !VORNELIC_TRY(live_capture_extremes(*conn)).ranges_exact(zone)) return std::nullopt;
  for (const auto& c : changed) {
    if (c.cls == 1) {
      periods.emplace("", std::nullopt);
      continue;
    }
    // An odd stored value was added or removed: only the reference statement
    // knows where it lay.
    if (c.cls != 0 || c.hour < -calendar::kMaxHour || c.hour > calendar::kMaxHour) return std::nullopt;
    const auto hour = calendar::hour_range(c.hour);
    if (!calendar::within_exact_years(hour.begin, hour.end - 1, zone)) return std::nullopt;
    for (const auto at : {hour.begin, hour.end - 1}) {
      const auto date = calendar::local_date(at, zone);
      periods.emplace(calendar::key_of(date, g), date);
    }
  }

  std::vector<Pending> pending;
  for (const auto& [key, date] : periods) {
    if (!date) {
      const std::int64_t undated = VORNELIC_TRY(live_undated_count(*conn));
      if (undated > 0) pending.push_back(Pending{"", undated, std::nullopt});
      continue;
    }
    // Every hour that overlaps the period, and one more on each side (the
    // summary's hours follow truncated seconds): its count is complete.
    const auto range = calendar::period_range(*date, g, zone);
    const auto hours = VORNELIC_TRY(live_capture_hours(*conn, hour_at(range.begin) - 1, hour_at(range.end - 1) + 1));
    auto dated = VORNELIC_TRY(dated_buckets(*conn, hours, g, zone));
    if (!dated) return std::nullopt;
    for (auto& p : *dated) {
      if (p.key == key) pending.push_back(std::move(p));
    }
  }
  std::vector<Bucket> fresh;
  SampleReader reader{*conn, {}, {}};
  for (const auto& p : pending) fresh.push_back(VORNELIC_TRY(reader.read(p)));
  ThumbMap fresh_thumbs = VORNELIC_TRY(page::thumbs::thumbs_on_connection(*conn, root, samples_of(fresh)));

  Listing out;
  out.stamps = stamps;
  out.clock = clock;
  if (kept.list.use_count() == 1) {
    // No caller holds the kept listing any more (and the cache gave it up):
    // its parts are taken over instead of copied.
    auto& mine = const_cast<BucketList&>(*kept.list);
    out.buckets = std::move(mine.buckets);
    out.thumbs = std::move(mine.thumbs);
    kept.list.reset();
  } else {
    out.buckets = kept.list->buckets;
    out.thumbs = kept.list->thumbs;
  }
  std::erase_if(out.buckets, [&](const Bucket& b) {
    if (!periods.contains(b.key)) return false;
    for (const auto& id : b.sample_asset_ids) out.thumbs.erase(id);
    return true;
  });
  out.buckets.reserve(out.buckets.size() + fresh.size());
  for (auto& [id, rows] : fresh_thumbs) out.thumbs.insert_or_assign(id, std::move(rows));
  // Newest period first, the undated bucket ("") last: descending keys.
  const auto newer_first = [](const Bucket& x, const Bucket& y) { return x.key > y.key; };
  const auto middle = out.buckets.size();
  std::move(fresh.begin(), fresh.end(), std::back_inserter(out.buckets));
  std::sort(out.buckets.begin() + static_cast<std::ptrdiff_t>(middle), out.buckets.end(), newer_first);
  std::inplace_merge(out.buckets.begin(), out.buckets.begin() + static_cast<std::ptrdiff_t>(middle), out.buckets.end(),
                     newer_first);
  return std::optional<Listing>(std::move(out));
}

// Listings this process made, for the calls that follow: while nothing they
// read changed they are handed out again (switching between the grid's modes
// asks for them again), and after a change they are brought up to date.
// Keyed by library root, granularity and zone; the few most recent are kept.
class ListingCache {
 public:
  std::optional<Kept> find(const std::filesystem::path& root, calendar::Granularity g, const calendar::Zone& zone) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->root == root && it->granularity == g && it->zone == zone) {
        Kept kept = it->kept;
        entries_.splice(entries_.begin(), entries_, it);
        return kept;
      }
    }
    return std::nullopt;
  }

  // The listing for these, no longer kept.
  std::optional<Kept> take(const std::filesystem::path& root, calendar::Granularity g, const calendar::Zone& zone) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->root == root && it->granularity == g && it->zone == zone) {
        Kept kept = std::move(it->kept);
        entries_.erase(it);
        return kept;
      }
    }
    return std::nullopt;
  }

  void store(const std::filesystem::path& root, calendar::Granularity g, const calendar::Zone& zone, Kept kept) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.root == root && e.granularity == g && e.zone == zone; });
    entries_.push_front(Entry{root, g, zone, std::move(kept)});
    if (entries_.size() > kEntries) entries_.pop_back();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // The three granularities of one library, and one more.
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::filesystem::path root;
    calendar::Granularity granularity;
    calendar::Zone zone;
    Kept kept;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

}  // namespace

nlohmann::ordered_json BucketList::to_json() const {
  nlohmann::ordered_json j;
  auto array = nlohmann::ordered_json::array();
  for (const auto& b : buckets) {
    nlohmann::ordered_json o;
    o["key"] = b.key;
    o["count"] = b.count;
    auto ids = nlohmann::ordered_json::array();
    for (const auto& id : b.sample_asset_ids) ids.push_back(id.to_string());
    o["sample_asset_ids"] = std::move(ids);
    array.push_back(std::move(o));
  }
  j["buckets"] = std::move(array);
  j["thumbs"] = thumbs_json(thumbs);
  return j;
}

namespace buckets {

Result<std::vector<Bucket>, LibraryError> list(library::db::Pool& pool, calendar::Granularity granularity,
                                               const calendar::Zone& zone, Plan plan) {
  if (plan == Plan::fast) return std::move(VORNELIC_TRY(list_fast(pool, nullptr, granularity, zone)).buckets);
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
  return list_as_written(*conn, granularity, zone);
}

Result<std::shared_ptr<const BucketList>, LibraryError> with_thumbs(library::db::Pool& pool,
                                                                   const std::filesystem::path& root,
                                                                   calendar::Granularity granularity,
                                                                   const calendar::Zone& zone, Plan plan, Listed* how) {
  auto out = std::make_shared<BucketList>();
  if (plan == Plan::as_written) {
    out->buckets = VORNELIC_TRY(list(pool, granularity, zone, plan));
    out->thumbs = VORNELIC_TRY(page::thumbs::thumbs_for_assets(pool, root, samples_of(out->buckets)));
    if (how != nullptr) *how = Listed::afresh;
    return out;
  }
  auto kept = listing_cache().find(root, granularity, zone);
  std::optional<Listing> listing;
  if (kept) {
    BrowseStamps now;
    {
      auto conn = VORNELIC_TRY(catalog(pool.acquire()));
      now = VORNELIC_TRY(read_stamps(*conn));
    }
    if (kept->stamps.assets == now.assets && kept->stamps.thumbs == now.thumbs) {
      if (how != nullptr) *how = Listed::kept;
      return kept->list;
    }
    // Out of the cache while it is brought up to date, so that it can be
    // taken apart when no caller holds it either.
    kept = listing_cache().take(root, granularity, zone);
    if (kept) listing = VORNELIC_TRY(list_changed(pool, root, granularity, zone, *kept));
    if (listing && how != nullptr) *how = Listed::updated;
  }
  if (!listing) {
    listing = VORNELIC_TRY(list_fast(pool, &root, granularity, zone));
    if (how != nullptr) *how = Listed::afresh;
  }
  out->buckets = std::move(listing->buckets);
  out->thumbs = std::move(listing->thumbs);
  if (listing->stamps) listing_cache().store(root, granularity, zone, Kept{out, *listing->stamps, listing->clock});
  return out;
}

void forget_listings() { listing_cache().clear(); }

Result<void, LibraryError> fill_hour_samples(library::db::Pool& pool) {
  using library::catalog_indexes::kCaptureHoursTable;
  using library::catalog_indexes::kHourSamplesTable;
  auto held = VORNELIC_TRY(catalog(pool.acquire()));
  Connection& conn = *held;
  std::vector<std::int64_t> missing;
  {
    auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(conn)));
    auto st = VORNELIC_TRY(catalog(conn.prepare(fmt::format(
        "SELECT h.hour FROM {0} h WHERE h.class = 0 AND NOT EXISTS (SELECT 1 FROM {1} s WHERE s.hour = h.hour)",
        kCaptureHoursTable, kHourSamplesTable))));
    while (VORNELIC_TRY(catalog(st.step()))) missing.push_back(st.column_int64(0));
  }
  if (missing.empty()) return {};
  auto insert = VORNELIC_TRY(catalog(conn.prepare(fmt::format("INSERT OR REPLACE INTO {} (hour, samples) VALUES (?1, ?2)", kHourSamplesTable))));
  // An hour changed after the list was read is read afresh inside its own
  // transaction, so whatever is stored is that hour as it is then.
  auto still_missing = VORNELIC_TRY(catalog(conn.prepare(fmt::format(
      "SELECT 1 FROM {0} h WHERE h.hour = ?1 AND h.class = 0 AND NOT EXISTS (SELECT 1 FROM {1} s WHERE s.hour = h.hour)",
      kCaptureHoursTable, kHourSamplesTable))));
  SampleReader reader{conn, {}, {}};
  // The hour's best candidates and their rows with paths below the root; none
  // (stored as NULL, read from `assets` when listing) for anything unusual.
  const auto samples_of_hour = [&](std::int64_t hour) -> std::optional<std::string> {
    if (hour < -calendar::kMaxHour || hour > calendar::kMaxHour) return std::nullopt;
    auto candidates = reader.best(Pending{{}, 0, calendar::hour_range(hour)});
    if (!candidates) return std::nullopt;
    std::vector<Uuid> ids;
    for (const auto& c : *candidates) {
      const auto p = plain(c);
      if (!p) return std::nullopt;
      ids.push_back(p->id);
    }
    auto thumbs = page::thumbs::thumbs_on_connection(conn, std::filesystem::path(), ids);
    if (!thumbs) return std::nullopt;
    return encode_hour(*candidates, *thumbs);
  };
  constexpr std::size_t kHoursPerTransaction = 256;
  for (std::size_t from = 0; from < missing.size(); from += kHoursPerTransaction) {
    auto tx = VORNELIC_TRY(catalog(library::db::Transaction::immediate(conn)));
    const std::size_t to = std::min(missing.size(), from + kHoursPerTransaction);
    for (std::size_t i = from; i < to; ++i) {
      const std::int64_t hour = missing[i];
      still_missing.reset();
      still_missing.bind(1, hour);
      if (!VORNELIC_TRY(catalog(still_missing.step()))) continue;
      still_missing.reset();
      insert.reset();
      insert.bind(1, hour);
      if (auto blob = samples_of_hour(hour)) {
        insert.bind_blob(2, std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
      } else {
        insert.bind_null(2);
      }
      VORNELIC_TRY_VOID(catalog(insert.run()));
    }
    VORNELIC_TRY_VOID(catalog(tx.commit()));
  }
  return {};
}

}  // namespace buckets

namespace assets_in_bucket {

Result<std::vector<Uuid>, LibraryError> list(library::db::Pool& pool, calendar::Granularity granularity,
                                             std::string_view key, const calendar::Zone& zone, Plan plan) {
  auto conn = VORNELIC_TRY(catalog(pool.acquire()));
  auto tx = VORNELIC_TRY(catalog(library::db::Transaction::deferred(*conn)));
  std::optional<Statement> st;
  if (key.empty()) {
    st.emplace(VORNELIC_TRY(catalog(conn->prepare(kInBucketUndated))));
  } else {
    bool as_written = plan == Plan::as_written;
    std::optional<calendar::LocalDate> date;
    if (!as_written) {
      as_written = !VORNELIC_TRY(live_capture_extremes(*conn)).ranges_exact(zone);
      date = calendar::parse_key(key, granularity);
      // No row's formatted date can equal a key that is not a formatted date.
      if (!as_written && !date) return std::vector<Uuid>();
    }
    if (as_written) {
      st.emplace(VORNELIC_TRY(catalog(conn->prepare(kInBucketAsWritten))));
      st->bind(1, calendar::key_format(granularity)).bind(2, zone.modifier()).bind(3, key);
    } else {
      const auto range = calendar::period_range(*date, granularity, zone);
      st.emplace(VORNELIC_TRY(catalog(conn->prepare(kInBucketRange))));
      st->bind(1, range.begin).bind(2, range.end);
    }
  }
  std::vector<Uuid> ids;
  while (VORNELIC_TRY(catalog(st->step()))) {
    auto id = Uuid::parse(VORNELIC_TRY(catalog(st->read_text(0))));
    if (!id) return fail(check_failed("assets.id is not a UUID"));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace assets_in_bucket
}  // namespace vornelic::query
