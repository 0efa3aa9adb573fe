#pragma once
// The progress messages of the analysis passes (text recognition, tags), sent
// on the command's onEvent channel: one Started after the pending count, one
// Progress per finished asset, then Finished or Failed.
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace vornelic::jobs {

struct ScanProgressEvent {
  struct Started {
    std::uint32_t total;
  };
  struct Progress {
    std::uint32_t done, total;
  };
  struct Finished {
    std::uint32_t scanned;
    bool cancelled;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Started, Progress, Finished, Failed> kind;

  // {"type":"started","total":N}, {"type":"progress","done":D,"total":N},
  // {"type":"finished","scanned":S,"cancelled":B}, {"type":"failed","message":M}
  nlohmann::ordered_json to_json() const;
};

// a + b, at most 4294967295: counts of a pass never wrap.
constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

}  // namespace vornelic::jobs
