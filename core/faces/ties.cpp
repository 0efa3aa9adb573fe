#include "core/faces/ties.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db/transaction.h"
#include "core/oplog/store.h"
#include "core/util/uuid.h"

namespace vornelic::faces::ties {
namespace {

using library::LibraryError;

LibraryError bad_id(const std::string& text) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text)));
}

// The people's ids by number, found from a face's person id text: open
// addressing over a few of the text's bytes (ids differ early and late; any
// text is still found, only slower if not), the texts side by side.
class IdIndex {
 public:
  explicit IdIndex(const std::vector<std::string>& ids) {
    std::size_t size = 16;
    while (size < ids.size() * 2) size *= 2;
    slots_.assign(size, Slot{0, kNone});
    mask_ = size - 1;
    starts_.reserve(ids.size() + 1);
    starts_.push_back(0);
    for (const auto& id : ids) texts_ += id, starts_.push_back(static_cast<std::uint32_t>(texts_.size()));
    for (std::uint32_t k = 0; k < ids.size(); ++k) {
      const std::uint64_t h = hash(ids[k]);
      std::size_t at = h & mask_;
      // The first of equal texts, as a map keeps it.
      while (slots_[at].k != kNone && !(slots_[at].h == h && text(slots_[at].k) == ids[k])) at = (at + 1) & mask_;
      if (slots_[at].k == kNone) slots_[at] = Slot{h, k};
    }
  }
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::uint32_t find(std::string_view s) const {
    const std::uint64_t h = hash(s);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.k == kNone || (slot.h == h && text(slot.k) == s)) return slot.k;
    }
  }

 private:
  struct Slot {
    std::uint64_t h;
    std::uint32_t k;
  };
  std::string_view text(std::uint32_t k) const {
    return std::string_view(texts_).substr(starts_[k], starts_[k + 1] - starts_[k]);
  }
  static std::uint64_t hash(std::string_view s) {
    std::uint64_t a = 0, b = 0;
    if (s.size() >= 16) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + s.size() - 8, 8);
      const std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ s.size();
      return h ^ (h >> 29);
    }
    return std::hash<std::string_view>{}(s);
  }
  std::string texts_;  // every id, side by side
  std::vector<std::uint32_t> starts_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// A text column's bytes, valid until the next step.
std::string_view text_view(const library::db::Statement& st, int col) {
  const auto bytes = st.column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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
  std::vector<std::string> ids;
  {
    auto st = VORNELIC_TRY(oplog::prepare(**conn, "SELECT id, COALESCE(hidden, 0) = 0 FROM people WHERE id IS NOT NULL"));
    while (VORNELIC_TRY(oplog::step(st)))
      if (include_hidden || st.column_int64(1) != 0) ids.push_back(st.column_text(0));
  }
  std::sort(ids.begin(), ids.end());
  const IdIndex number(ids);
  const auto n = static_cast<std::uint32_t>(ids.size());

  // The pair table's person numbers (rowids, handed out in turn: dense) to
  // ours, kNone for an id no (shown) people row has.
  std::vector<std::pair<std::int64_t, std::uint32_t>> named;
  {
    auto st = VORNELIC_TRY(oplog::prepare(**conn, "SELECT id, person_id FROM people_pairs_ids ORDER BY id"));
    while (VORNELIC_TRY(oplog::step(st))) named.emplace_back(st.column_int64(0), number.find(text_view(st, 1)));
  }
  std::vector<std::uint32_t> ours;
  const bool dense = named.empty() || (named.front().first >= 0 && named.back().first < 4 * static_cast<std::int64_t>(named.size()) + 1024);
  if (dense) {
    ours.assign(named.empty() ? 0 : static_cast<std::size_t>(named.back().first) + 1, IdIndex::kNone);
    for (const auto& [id, k] : named) ours[static_cast<std::size_t>(id)] = k;
  }
  auto ours_of = [&](std::int64_t id) {
    if (dense) return id >= 0 && static_cast<std::uint64_t>(id) < ours.size() ? ours[static_cast<std::size_t>(id)] : IdIndex::kNone;
    const auto at = std::lower_bound(named.begin(), named.end(), id, [](const auto& e, std::int64_t v) { return e.first < v; });
    return at != named.end() && at->first == id ? at->second : IdIndex::kNone;
  };

  // Counted by grouping on a (a counting sort), then b within each a: the
  // ties in (a, b) order, which is the ids' text order.
  struct Tie {
    std::uint32_t a, b, n;
  };
  std::vector<Tie> out;
  {
    std::vector<Tie> read;
    auto st = VORNELIC_TRY(oplog::prepare(**conn, "SELECT a, b, shared FROM people_pairs"));
    while (VORNELIC_TRY(oplog::step(st))) {
      const std::uint32_t a = ours_of(st.column_int64(0)), b = ours_of(st.column_int64(1));
      if (a == IdIndex::kNone || b == IdIndex::kNone) continue;
      const std::int64_t shared = st.column_int64(2);
      if (shared <= 0) continue;
      const auto clamped = static_cast<std::uint32_t>(std::min<std::int64_t>(shared, 0xFFFFFFFF));
      read.push_back(a < b ? Tie{a, b, clamped} : Tie{b, a, clamped});
    }
    VORNELIC_TRY_VOID(tx.commit());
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
    std::vector<Tie> sorted(out.size());
    for (const Tie& t : out) sorted[start[most - t.n]++] = t;
    out = std::move(sorted);
  }

  // Every id of a tie is checked, as each row of the join was, and kept in
  // quotes: a printed id needs no escape.
  std::vector<std::string> quoted(ids.size());
  auto id_of = [&](std::uint32_t k) -> Result<const std::string*, LibraryError> {
    if (quoted[k].empty()) {
      std::string id;
      if (Uuid::is_canonical_text(ids[k])) {
        id = ids[k];
      } else {
        const auto parsed = Uuid::parse(ids[k]);
        if (!parsed) return fail(bad_id(ids[k]));
        id = parsed->to_string();
      }
      quoted[k] = '"' + id + '"';
    }
    return &quoted[k];
  };
  // Written out as the bridge would write the tree of PersonTie objects, each
  // tie put together in one piece.
  static constexpr std::string_view kHead = R"({"person_a":)", kMiddle = R"(,"person_b":)",
                                    kCount = R"(,"shared_photographs":)";
  json::TextWriter reply;
  reply.reserve(2 + out.size() * 127);  // a tie's object is 126 bytes and its comma
  reply.raw("[");
  std::string tie;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Tie& t = out[i];
    const std::string& a = *VORNELIC_TRY(id_of(t.a));
    const std::string& b = *VORNELIC_TRY(id_of(t.b));
    tie.clear();
    if (i) tie += ',';
    tie += kHead, tie += a, tie += kMiddle, tie += b, tie += kCount;
    char digits[16];
    tie.append(digits, std::to_chars(digits, digits + sizeof digits, t.n).ptr);
    tie += '}';
    reply.raw(tie);
  }
  reply.raw("]");
  return reply.take();
}

}  // namespace vornelic::faces::ties
