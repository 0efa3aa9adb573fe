#pragma once
// Managed states of neighbouring subsystems that the shell registers at
// start-up and passes to their commands. They carry only what exists so far.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/map_state.h"
#include "core/jobs/single_flight.h"
#include "core/util/uuid.h"

namespace vornelic::app {

// What every requester of one proxy build receives.
struct ProxyOutcome {
  bool ok = false;
  std::string text;  // the proxy path, or the error
  bool cancelled = false;
};

// Which version of a file a build was tried on: a changed file gets a new try.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileSignature&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
  }
};

// The running video proxy builds, one per asset, and the builds that failed on
// this device in this session: those are not run again (each may take up to
// the transcode's long deadline) until the file changes or the viewer cancels,
// which is how a retry starts.
class VideoProxyBuilds {
 public:
  jobs::SingleFlight<Uuid, ProxyOutcome, UuidHash> flights;

  std::optional<std::string> failed_before(const Uuid& id, const FileSignature& file) const;
  void remember_failure(const Uuid& id, const FileSignature& file, std::string error);
  void forget_failure(const Uuid& id);

 private:
  struct Failure {
    FileSignature file;
    std::string error;
  };
  mutable std::mutex mutex_;
  std::map<Uuid, Failure> failures_;
};


}  // namespace vornelic::app
