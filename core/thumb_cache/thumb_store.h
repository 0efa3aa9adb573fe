#pragma once
// ThumbStore: the open library's thumbnail store. This is the part the library
// open builds: where the library's thumbnails and this computer's cache live, the
// cache capacity and whether the library lies on a network volume. Nothing is
// opened or created at construction; the cache folder is made on first use.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vornelic::thumb_cache {

// Reads files of the library folder through the ordinary file system.
class FsShareReader {};

class ThumbStore {
 public:
  ThumbStore(const std::filesystem::path& root, std::filesystem::path cache_dir, std::uint64_t capacity_bytes,
             bool on_network_volume, std::shared_ptr<const FsShareReader> reader);

  const std::filesystem::path& hidden_dir() const { return hidden_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  std::uint64_t capacity_bytes() const { return capacity_bytes_; }
  // "The library lies on a network volume" (or was opened offline).
  bool on_network_volume() const { return on_network_volume_; }

 private:
  std::filesystem::path hidden_dir_;
  std::filesystem::path cache_dir_;
  std::uint64_t capacity_bytes_ = 0;
  bool on_network_volume_ = false;
  std::shared_ptr<const FsShareReader> reader_;
};

}  // namespace vornelic::thumb_cache
