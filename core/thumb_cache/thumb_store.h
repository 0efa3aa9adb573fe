#pragma once
// ThumbStore: the open library's reader of thumbnails and face crops of its
// hidden folder, each named by its key (the path below <root>/.vornelic with "/"
// between components). On a network volume it keeps this computer's copies in a
// ThumbCache (opened on first use), lets at most 4 reads cross the network at
// once and can fetch files ahead of display; on a local volume it reads the
// folder directly. Every operation is blocking file work: callers run it on the
// runtime's blocking pool.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "core/thumb_cache/disk.h"
#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

// How the library folder's files are read: the whole file, or an I/O error.
class ShareReader {
 public:
  virtual ~ShareReader() = default;
  [[nodiscard]] virtual Result<std::string, IoError> read(const std::filesystem::path& root,
                                                          std::string_view relative) const = 0;
};

// Reads through the ordinary file system, beneath the root and without
// following links.
class FsShareReader final : public ShareReader {
 public:
  Result<std::string, IoError> read(const std::filesystem::path& root, std::string_view relative) const override;
};

class ShareReadError {
 public:
  enum class Kind { NotFound, Io };
  static ShareReadError not_found() { return ShareReadError(Kind::NotFound, {}); }
  static ShareReadError io(IoError error) { return ShareReadError(Kind::Io, std::move(error)); }
  Kind kind() const { return kind_; }
  const IoError& io_error() const { return error_; }
  std::string display() const;

 private:
  ShareReadError(Kind kind, IoError error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  IoError error_;
};

struct StorageFigures {
  std::uint64_t used_bytes = 0;
  std::uint64_t capacity_bytes = 0;
  bool network = false;
};

class ThumbStore : public std::enable_shared_from_this<ThumbStore> {
 public:
  static constexpr std::ptrdiff_t kShareReads = 4;

  // Holds one of the store's share reads; given back when dropped.
  class SharePermit {
   public:
    explicit SharePermit(std::counting_semaphore<kShareReads>& permits) : permits_(&permits) {}
    SharePermit(SharePermit&& other) noexcept : permits_(std::exchange(other.permits_, nullptr)) {}
    SharePermit& operator=(SharePermit&&) = delete;
    ~SharePermit() {
      if (permits_) permits_->release();
    }

   private:
    std::counting_semaphore<kShareReads>* permits_;
  };

  ThumbStore(const std::filesystem::path& root, std::filesystem::path cache_dir, std::uint64_t capacity_bytes,
             bool on_network_volume, std::shared_ptr<const ShareReader> reader);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& hidden_dir() const { return hidden_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  std::uint64_t capacity_bytes() const { return capacity_.load(); }
  // "The library lies on a network volume" (or was opened offline).
  bool on_network_volume() const { return network_; }

  // The cache, opened on first use; none on a local volume or after a failed
  // opening (final for this store).
  std::shared_ptr<ThumbCache> cache();
  // On a network volume, waits for one of the 4 share reads; none elsewhere.
  std::optional<SharePermit> share_permit();

  [[nodiscard]] Result<std::string, ShareReadError> read_from_share(std::string_view key) const;
  // The one way thumbnails and face crops are read: the cache, then the share
  // (filling the cache).
  [[nodiscard]] Result<std::string, ShareReadError> read(const std::string& key);
  StorageFigures capacity_options();
  // Fetches the keys not yet cached, at most 4 at once, in order; a newer call
  // stops this one from starting further reads. Returns when its reads ended.
  void prefetch(const std::vector<std::string>& keys);
  void set_capacity(std::uint64_t capacity_bytes);

 private:
  std::filesystem::path root_;
  std::filesystem::path hidden_dir_;
  std::filesystem::path cache_dir_;
  std::shared_ptr<const ShareReader> reader_;
  std::counting_semaphore<kShareReads> share_permits_{kShareReads};
  std::atomic<std::uint64_t> capacity_;
  std::once_flag cache_once_;
  std::shared_ptr<ThumbCache> cache_;
  std::atomic<std::uint64_t> prefetch_generation_{0};
  bool network_ = false;
};

}  // namespace vornelic::thumb_cache
