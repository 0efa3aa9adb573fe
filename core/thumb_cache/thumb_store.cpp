#include "core/thumb_cache/thumb_store.h"

namespace vornelic::thumb_cache {

ThumbStore::ThumbStore(const std::filesystem::path& root, std::filesystem::path cache_dir,
                       std::uint64_t capacity_bytes, bool on_network_volume,
                       std::shared_ptr<const FsShareReader> reader)
    : hidden_dir_(root / ".vornelic"),
      cache_dir_(std::move(cache_dir)),
      capacity_bytes_(capacity_bytes),
      on_network_volume_(on_network_volume),
      reader_(std::move(reader)) {}

}  // namespace vornelic::thumb_cache
