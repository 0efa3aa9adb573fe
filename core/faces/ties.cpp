#include "core/faces/ties.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/oplog/store.h"

namespace vornelic::faces::ties {
namespace {

using library::LibraryError;

LibraryError bad_id(const std::string& text) {
  return LibraryError::io({}, IoError::with_text(std::errc::invalid_argument, uuid_fault(text)));
}

// Ids are looked up once per face: a hash of a few of the text's bytes instead
// of all 36 (ids differ early; any text is still found, only slower if not).
struct IdHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t a = 0, b = 0;
    if (s.size() >= 16) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + s.size() - 8, 8);
      return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ s.size());
    }
    return std::hash<std::string_view>{}(s);
  }
};

// A text column's bytes, valid until the next step.
std::string_view text_view(const library::db::Statement& st, int col) {
  const auto bytes = st.column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// What the self-join of faces on asset_id grouped by the two people would give,
// counted here in one pass over the (asset, person) index instead: the join
// makes one row per pair of faces on a photo before it groups them, which on a
// large library is millions of rows in a temporary tree.
//
// People are numbered in id text order, so the pairs' order by number is the
// order of the ids as text; a face counts only when a people row has its
// person_id (the join with people), and with include_hidden false only when that
// row's COALESCE(hidden, 0) is 0. No test of retired: the person log moves every
// face of a retired person away.
Result<json::Value, LibraryError> person_ties(library::db::Pool& pool, bool include_hidden) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());

  std::vector<std::string> ids;
  {
    auto st = VORNELIC_TRY(oplog::prepare(**conn, "SELECT id, COALESCE(hidden, 0) = 0 FROM people ORDER BY id"));
    while (VORNELIC_TRY(oplog::step(st)))
      if (include_hidden || st.column_int64(1) != 0) ids.push_back(st.column_text(0));
  }
  std::unordered_map<std::string_view, std::uint32_t, IdHash> number;  // views into ids, which stays put
  number.reserve(ids.size());
  for (std::uint32_t k = 0; k < ids.size(); ++k) number.emplace(ids[k], k);

  // One key a * 2^32 + b per pair (a < b) of people on a photo, then counted
  // by sorting: cheaper than a hash map's random updates on a large library.
  std::vector<std::uint64_t> pairs;
  {
    auto st = VORNELIC_TRY(oplog::prepare(
        **conn, "SELECT asset_id, person_id FROM faces WHERE person_id IS NOT NULL ORDER BY asset_id"));
    std::string asset;
    std::vector<std::uint32_t> on_asset;
    auto count_pairs = [&] {
      std::sort(on_asset.begin(), on_asset.end());
      on_asset.erase(std::unique(on_asset.begin(), on_asset.end()), on_asset.end());
      for (std::size_t i = 0; i < on_asset.size(); ++i)
        for (std::size_t j = i + 1; j < on_asset.size(); ++j)
          pairs.push_back((static_cast<std::uint64_t>(on_asset[i]) << 32) | on_asset[j]);
      on_asset.clear();
    };
    while (VORNELIC_TRY(oplog::step(st))) {
      const auto a = text_view(st, 0);
      if (a != asset) {
        count_pairs();
        asset.assign(a);
      }
      const auto found = number.find(text_view(st, 1));
      if (found != number.end()) on_asset.push_back(found->second);
    }
    count_pairs();
  }

  struct Tie {
    std::uint32_t a, b, n;
  };
  std::sort(pairs.begin(), pairs.end());
  std::vector<Tie> out;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(j - i, std::numeric_limits<std::uint32_t>::max()));
    out.push_back({static_cast<std::uint32_t>(pairs[i] >> 32), static_cast<std::uint32_t>(pairs[i]), n});
    i = j;
  }
  pairs = {};
  std::sort(out.begin(), out.end(), [](const Tie& x, const Tie& y) {
    if (x.n != y.n) return x.n > y.n;
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });

  // Every id of a tie is checked, as each row of the join was.
  std::vector<std::string> checked(ids.size());
  auto id_of = [&](std::uint32_t k) -> Result<const std::string*, LibraryError> {
    if (checked[k].empty()) {
      const auto id = Uuid::parse(ids[k]);
      if (!id) return fail(bad_id(ids[k]));
      checked[k] = id->to_string();
    }
    return &checked[k];
  };
  json::Value reply = json::Value::array();
  auto& ties = reply.get_ref<json::Value::array_t&>();
  ties.reserve(out.size());
  for (const Tie& t : out) {
    // The three members in this order, with room for them made at once.
    json::Value tie = json::Value::object();
    auto& members = tie.get_ref<json::Value::object_t&>();
    members.reserve(3);
    members.emplace_back("person_a", *VORNELIC_TRY(id_of(t.a)));
    members.emplace_back("person_b", *VORNELIC_TRY(id_of(t.b)));
    members.emplace_back("shared_photographs", t.n);
    ties.push_back(std::move(tie));
  }
  return reply;
}

}  // namespace vornelic::faces::ties
