#include "core/map/resolver.h"

#include "core/map/gzip.h"
#include "core/observability/log.h"
#include "core/util/json_strict.h"

namespace vornelic::map {
namespace {

constexpr std::string_view kTarget = "vornelic_map::resolver";
constexpr std::size_t kMaxPathBytes = 512;
constexpr std::int64_t kFreshMs = 2'592'000'000;  // 30 days

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// now - stored_at as signed 64-bit arithmetic, wrapping rather than overflowing.
std::int64_t age(std::int64_t now, std::int64_t stored_at) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(stored_at));
}

// The path as a URL path: bytes that a URL cannot carry as they are (a blank in
// a font stack's name, a non-ASCII byte, quotes, angle and curly brackets) are
// percent-encoded; the HTTP library would refuse a blank as a malformed URL and
// the failed request would stop every upstream request for the back-off.
std::string url_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Resources whose bytes the interface parses as JSON.
bool is_json_resource(std::string_view path) {
  return path == "planet" || path.starts_with("styles/") || path.ends_with(".json");
}

// The content of a stored form, checked as what the path names.
Result<std::string, std::string> open_stored(const MapCache& cache, std::string_view stored, const ResourcePath& rp) {
  auto content = VORNELIC_TRY(gzip_inflate(stored, cache.options().max_content_bytes));
  if (is_json_resource(rp.path)) {
    auto parsed = json::parse_strict(content);
    if (!parsed) return fail("not JSON: " + parsed.error().display());
  }
  return content;
}

}  // namespace

Result<ResourcePath, std::string> parse_resource_path(std::string_view path) {
  if (path.empty()) return fail(std::string("empty"));
  if (path.size() > kMaxPathBytes) return fail(std::string("too long"));
  if (path.front() == '/') return fail(std::string("absolute"));
  for (char c : path)
    if (c == '\\' || c == '?' || c == '#') return fail(std::string("backslash, query or fragment"));
  // Every byte goes into the upstream URL and the cache key as it is: a control
  // character or an escape there would name another resource than the one checked.
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '%') return fail(std::string("control character or percent-escape"));
  }
  auto parts = segments(path);
  for (auto part : parts)
    if (part == "..") return fail(std::string("parent segment"));

  ResourcePath rp;
  rp.path = std::string(path);
  if (parts.size() == 5 && parts[0] == "planet") {
    rp.key = "planet/" + std::string(parts[2]) + "/" + std::string(parts[3]) + "/" + std::string(parts[4]);
  } else {
    rp.key = rp.path;
  }
  rp.local_first = !(path == "planet" || path.starts_with("styles/"));
  return rp;
}

std::optional<Fetched> fetch_and_store(MapCache& cache, const ResourcePath& rp) {
  if (cache.now() < cache.offline_until()) return std::nullopt;
  auto backoff = [&] { cache.set_offline_until(cache.now() + cache.options().offline_backoff_ms); };
  const std::string url = cache.base_url() + "/" + url_path(rp.path);
  auto answer = fetch_upstream(url, cache.options().upstream);
  if (!answer) {
    // A server that answers with an endless body is there: no back-off for it.
    if (answer.error().kind != UpstreamFailure::body_too_long) backoff();
    log::debug(kTarget, "the map resource did not arrive", {{"key", rp.key}, {"err", answer.error().text}});
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) return std::nullopt;

  Fetched out;
  if (answer->gzip) {
    out.stored = std::move(answer->body);
  } else {
    auto packed = gzip_compress(answer->body, 1);
    if (!packed) {
      log::warn(kTarget, "could not compress a map resource", {{"key", rp.key}, {"err", packed.error()}});
      return std::nullopt;
    }
    out.stored = std::move(*packed);
  }
  auto content = open_stored(cache, out.stored, rp);
  if (!content) {
    log::warn(kTarget, "the upstream map resource is damaged", {{"key", rp.key}, {"err", content.error()}});
    return std::nullopt;
  }
  out.content = std::move(*content);
  if (auto stored = cache.put(rp.key, out.stored, cache.now()); !stored)
    log::warn(kTarget, "could not cache a map resource", {{"key", rp.key}, {"err", stored.error().display()}});
  return out;
}

Result<std::string, MapError> resolve(MapCache& cache, const ResourcePath& rp) {
  // The first damaged copy met, reported when no source has a good one.
  std::optional<std::string> damage;
  auto from_pack = [&]() -> Result<std::optional<std::string>, MapError> {
    auto row = cache.read_pack(rp.key);
    if (!row) return fail(MapError::storage(row.error()));
    if (!*row) return std::optional<std::string>();
    auto content = open_stored(cache, **row, rp);
    if (content) return std::optional<std::string>(std::move(*content));
    log::warn(kTarget, "a basemap pack resource is damaged", {{"key", rp.key}, {"err", content.error()}});
    if (!damage) damage = content.error();
    return std::optional<std::string>();
  };
  struct FromCache {
    std::optional<std::string> content;
    std::int64_t stored_at = 0;
    bool bad = false;
  };
  auto from_cache = [&](std::int64_t now) -> Result<FromCache, MapError> {
    auto row = cache.touch_and_get(rp.key, now);
    if (!row) return fail(MapError::storage(row.error()));
    FromCache out;
    if (!*row) return out;
    out.stored_at = (*row)->stored_at;
    auto content = open_stored(cache, (*row)->data, rp);
    if (content) {
      out.content = std::move(*content);
    } else {
      out.bad = true;
      if (!damage) damage = content.error();
    }
    return out;
  };
  auto drop_bad = [&](const FromCache& row) {
    if (!row.bad) return;
    if (auto removed = cache.remove_stored(rp.key, row.stored_at); !removed)
      log::warn(kTarget, "could not drop a damaged map resource", {{"key", rp.key}, {"err", removed.error().display()}});
  };
  auto none_left = [&]() -> MapError {
    return damage ? MapError::corrupt(rp.key, *damage) : MapError::not_available(rp.key);
  };

  if (rp.local_first) {
    if (auto packed = VORNELIC_TRY(from_pack())) return std::move(*packed);
    const std::int64_t now = cache.now();
    FromCache row = VORNELIC_TRY(from_cache(now));
    if (row.content && age(now, row.stored_at) < kFreshMs) return std::move(*row.content);
    if (auto fetched = fetch_and_store(cache, rp)) return std::move(fetched->content);
    if (row.content) return std::move(*row.content);  // stale, but what there is
    drop_bad(row);
    return fail(none_left());
  }
  if (auto fetched = fetch_and_store(cache, rp)) return std::move(fetched->content);
  FromCache row = VORNELIC_TRY(from_cache(cache.now()));
  if (row.content) return std::move(*row.content);
  drop_bad(row);
  if (auto packed = VORNELIC_TRY(from_pack())) return std::move(*packed);
  return fail(none_left());
}

}  // namespace vornelic::map
