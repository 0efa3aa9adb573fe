#pragma once
// Answering one basemap resource by its relative path: the path check, the cache
// key, the order of the sources (pack, cache, upstream) by the kind of resource,
// the upstream fetch with its offline back-off, and what is stored.
//
// Everything stored or served is checked first: the stored form must inflate,
// and a JSON resource (style documents, the tile-set description, *.json) must
// parse. A cached row that fails the check is fetched again (and dropped when
// that fails), so one bad row never blocks a resource until it goes stale.
#include <optional>
#include <string>
#include <string_view>

#include "core/map/cache.h"
#include "core/map/error.h"

namespace vornelic::map {

struct ResourcePath {
  std::string key;   // cache and pack key
  std::string path;  // as received; forms the upstream URL (percent-encoded where a URL needs it)
  bool local_first = true;
};

// The path check, in order: "empty", "too long" (over 512 bytes), "absolute",
// "backslash, query or fragment", "control character or percent-escape",
// "parent segment". Error: the reason.
[[nodiscard]] Result<ResourcePath, std::string> parse_resource_path(std::string_view path);

// The resource's content (inflated), or the error to reply.
[[nodiscard]] Result<std::string, MapError> resolve(MapCache& cache, const ResourcePath& rp);

struct Fetched {
  std::string stored;   // the gzip stream as cached
  std::string content;  // what it holds
};

// A fresh copy from upstream, checked and stored; nothing when the back-off is in
// force or the fetch or its check failed (the compression and caching failures
// are logged).
std::optional<Fetched> fetch_and_store(MapCache& cache, const ResourcePath& rp);

}  // namespace vornelic::map
