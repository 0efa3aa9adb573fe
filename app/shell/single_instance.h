#pragma once
// One running program per user data folder. Two processes on one folder would
// each keep their own copy of the settings and lose each other's writes, so the
// first one holds a lock file there for its whole life; a later start asks it to
// come to the front and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace vornelic::app::shell {

class InstanceClaim {
 public:
  enum class Outcome { claimed, held_elsewhere };

  // Takes <data folder>/instance.lock (creating the folder); an error when the
  // folder or the lock cannot be had at all, which the caller may run without.
  [[nodiscard]] static Result<std::unique_ptr<InstanceClaim>, std::string> take(const std::filesystem::path& data_dir);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  Outcome outcome() const { return outcome_; }
  // The holder only: calls `raise` on the main loop each time a later start asks.
  void listen(std::function<void()> raise);
  // Not the holder: asks the holder to come to the front; false when it did not answer.
  bool ask_holder_to_raise() const;

 private:
  InstanceClaim(util::UniqueFd fd, Outcome outcome, std::string address);
  util::UniqueFd fd_;  // the lock: held until the claim ends, after the listener
  Outcome outcome_;
  std::string address_;  // abstract socket name the holder listens on
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vornelic::app::shell
