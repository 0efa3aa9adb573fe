#include "core/faces/ties.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/sql_functions.h"
#include "core/library/db/transaction.h"
#include "core/oplog/store.h"
#include "core/util/uuid.h"

namespace vornelic::faces::ties {
namespace {

using library::LibraryError;

LibraryError bad_id(std::string_view text) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(std::string(text))));
}

// A text column's bytes, valid until the next step.
std::string_view text_view(const library::db::Statement& st, int col) {
  const auto bytes = st.column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Texts side by side in one buffer (one allocation, not one per text).
class Texts {
 public:
  void add(std::string_view s) {
    bytes_ += s;
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::size_t start = k ? ends_[k - 1] : 0;
    return std::string_view(bytes_).substr(start, ends_[k] - start);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

constexpr std::uint32_t kNone = 0xFFFFFFFF;

std::size_t digits_of(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

}  // namespace

// What the self-join of faces on asset_id grouped by the two people would give,
// read from the pair counts that triggers on faces keep (people_pairs): one
// short row per pair of person_id texts seen together, instead of pairing the
// faces of every photo.
//
// People are numbered in id text order, so the pairs' order by number is the
// order of the ids as text; a pair counts only when a people row has each
// person_id (the join with people), and with include_hidden false only when
// those rows' COALESCE(hidden, 0) is 0. No test of retired: the person log
// moves every face of a retired person away.
Result<json::Text, LibraryError> person_ties(library::db::Pool& pool, bool include_hidden) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  // The reads see one state of the catalog.
  auto tx = VORNELIC_TRY(library::db::Transaction::deferred(**conn));

  // In the table's order, sorted here as SQLite orders text (its bytes): the
  // id index would cost a seek into the table per person for `hidden`. A NULL
  // id matches no face.
  Texts people;
  {
    auto st = VORNELIC_TRY(oplog::prepare(**conn, "SELECT id, COALESCE(hidden, 0) = 0 FROM people WHERE id IS NOT NULL"));
    while (VORNELIC_TRY(oplog::step(st)))
      if (include_hidden || st.column_int64(1) != 0) people.add(text_view(st, 0));
  }
  // By the first eight bytes as one number first (byte order kept), the
  // rest only when those are equal.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(people.size());
  for (std::uint32_t k = 0; k < keyed.size(); ++k) {
    const std::string_view text = people[k];
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i)
      key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
    keyed[k] = {key, k};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : people[x.second] < people[y.second];
  });
  std::vector<std::uint32_t> sorted(keyed.size());
  for (std::size_t k = 0; k < keyed.size(); ++k) sorted[k] = keyed[k].second;
  const auto id_text = [&](std::uint32_t number) { return people[sorted[number]]; };
  const auto n = static_cast<std::uint32_t>(sorted.size());

  // The pair table's person ids to our numbers, kNone for a text no (shown)
  // people row has: both lists in text order, merged. Only texts equal texts.
  std::vector<std::pair<std::int64_t, std::uint32_t>> named;
  {
    auto st = VORNELIC_TRY(oplog::prepare(
        **conn, "SELECT id, person_id FROM people_pairs_ids WHERE typeof(person_id) = 'text' ORDER BY person_id"));
    std::uint32_t k = 0;
    while (VORNELIC_TRY(oplog::step(st))) {
      const std::string_view text = text_view(st, 1);
      while (k < n && id_text(k) < text) ++k;
      if (k < n && id_text(k) == text) named.emplace_back(st.column_int64(0), k);
    }
  }
  // By id, handed out in turn (dense), unless something else wrote them.
  std::sort(named.begin(), named.end());
  std::vector<std::uint32_t> ours;
  const bool dense =
      named.empty() || (named.front().first >= 0 && named.back().first < 4 * static_cast<std::int64_t>(named.size()) + 1024);
  if (dense) {
    ours.assign(named.empty() ? 0 : static_cast<std::size_t>(named.back().first) + 1, kNone);
    for (const auto& [id, k] : named) ours[static_cast<std::size_t>(id)] = k;
  }
  auto ours_of = [&](std::int64_t id) {
    if (dense) return id >= 0 && static_cast<std::uint64_t>(id) < ours.size() ? ours[static_cast<std::size_t>(id)] : kNone;
    const auto at = std::lower_bound(named.begin(), named.end(), id, [](const auto& e, std::int64_t v) { return e.first < v; });
    return at != named.end() && at->first == id ? at->second : kNone;
  };

  // Counted by grouping on a (a counting sort), then b within each a: the
  // ties in (a, b) order, which is the ids' text order.
  struct Tie {
    std::uint32_t a, b, n;
  };
  std::vector<Tie> out;
  {
    // The rows' numbers in one step (an aggregate that appends them), not a
    // step and three column calls per row: some 100,000 rows.
    static std::atomic<std::size_t> last_rows{0};
    std::vector<std::int64_t> rows;
    rows.reserve(3 * (last_rows.load(std::memory_order_relaxed) + 1024));
    {
      auto st = VORNELIC_TRY(oplog::prepare(**conn, "SELECT int64_rows(?1, a, b, shared) FROM people_pairs"));
      st.bind_pointer(1, &rows, library::db::kInt64RowsPointer);
      VORNELIC_TRY(oplog::step(st));
    }
    VORNELIC_TRY_VOID(tx.commit());
    last_rows.store(rows.size() / 3, std::memory_order_relaxed);
    std::vector<Tie> read;
    read.reserve(rows.size() / 3);
    for (std::size_t i = 0; i + 2 < rows.size(); i += 3) {
      const std::uint32_t a = ours_of(rows[i]), b = ours_of(rows[i + 1]);
      if (a == kNone || b == kNone) continue;
      const std::int64_t shared = rows[i + 2];
      if (shared <= 0) continue;
      const auto clamped = static_cast<std::uint32_t>(std::min<std::int64_t>(shared, 0xFFFFFFFF));
      read.push_back(a < b ? Tie{a, b, clamped} : Tie{b, a, clamped});
    }
    std::vector<std::uint32_t> start(static_cast<std::size_t>(n) + 1, 0);
    for (const Tie& t : read) ++start[t.a + 1];
    for (std::uint32_t k = 0; k < n; ++k) start[k + 1] += start[k];
    out.resize(read.size());
    {
      std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
      for (const Tie& t : read) out[at[t.a]++] = t;
    }
    for (std::uint32_t a = 0; a < n; ++a)
      std::sort(out.begin() + start[a], out.begin() + start[a + 1], [](const Tie& x, const Tie& y) { return x.b < y.b; });
  }
  // Most shared photos first; the (a, b) order within stays.
  {
    std::uint32_t most = 0;
    for (const Tie& t : out) most = std::max(most, t.n);
    std::vector<std::uint32_t> start(static_cast<std::size_t>(most) + 2, 0);
    for (const Tie& t : out) ++start[most - t.n + 1];
    for (std::uint32_t k = 0; k <= most; ++k) start[k + 1] += start[k];
    std::vector<Tie> by_count(out.size());
    for (const Tie& t : out) by_count[start[most - t.n]++] = t;
    out = std::move(by_count);
  }

  // Every id of a tie is checked in reply order, as each row of the join was,
  // and printed once.
  std::vector<char> printed(static_cast<std::size_t>(n) * 36);
  std::vector<std::uint8_t> state(n, 0);  // 0 not looked at, 1 printed
  auto check = [&](std::uint32_t k) -> bool {
    if (state[k]) return true;
    const std::string_view text = id_text(k);
    char* to = printed.data() + static_cast<std::size_t>(k) * 36;
    if (text.size() == 36 && Uuid::is_canonical_text(text)) {
      std::memcpy(to, text.data(), 36);
    } else {
      const auto parsed = Uuid::parse(text);
      if (!parsed) return false;
      const std::string canonical = parsed->to_string();
      std::memcpy(to, canonical.data(), 36);
    }
    state[k] = 1;
    return true;
  };
  // Written out as the bridge would write the tree of PersonTie objects, into
  // a reply of its exact size.
  static constexpr std::string_view kHead = R"({"person_a":")", kMiddle = R"(","person_b":")",
                                    kCount = R"(","shared_photographs":)";
  std::size_t size = 2 + (out.empty() ? 0 : out.size() - 1);
  for (const Tie& t : out) {
    if (!check(t.a)) return fail(bad_id(id_text(t.a)));
    if (!check(t.b)) return fail(bad_id(id_text(t.b)));
    size += kHead.size() + 36 + kMiddle.size() + 36 + kCount.size() + digits_of(t.n) + 1;
  }
  std::string reply;
  reply.resize_and_overwrite(size, [&](char* to, std::size_t) {
    char* at = to;
    const auto put = [&](const void* from, std::size_t bytes) {
      std::memcpy(at, from, bytes);
      at += bytes;
    };
    *at++ = '[';
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Tie& t = out[i];
      if (i) *at++ = ',';
      put(kHead.data(), kHead.size());
      put(printed.data() + static_cast<std::size_t>(t.a) * 36, 36);
      put(kMiddle.data(), kMiddle.size());
      put(printed.data() + static_cast<std::size_t>(t.b) * 36, 36);
      put(kCount.data(), kCount.size());
      at = std::to_chars(at, at + 10, t.n).ptr;
      *at++ = '}';
    }
    *at++ = ']';
    return static_cast<std::size_t>(at - to);
  });
  return json::Text{std::move(reply)};
}

}  // namespace vornelic::faces::ties
