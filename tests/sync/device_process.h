#pragma once
// One device of the convergence tests as a process of its own: it opens the
// shared library through its own view of the share (a link the test can point
// away to take the share down for this device alone), runs the real sync loop
// and makes random decisions through the same calls the commands use. Every
// decision a call reported as done is appended to the device's decision log
// as "<entity>\t<field>\t<clock>": the field clock right after the call, which
// every catalog must reach or pass once the devices are quiet.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornelic::testing {

struct DeviceRun {
  // "create": make the library and end. "run": decide, with the sync loop going.
  // "settle": no loop and no decisions: flush, read the share, reconcile the
  // folder, flush, then the after-open passes; with a dump, write the
  // replicated rows there. "analyse": one analysis pass under the lease (kept
  // until killed when decisions > 0).
  std::string mode;
  std::filesystem::path root;
  std::filesystem::path local;
  std::string name;
  std::uint64_t seed = 0;
  int decisions = 0;
  std::int64_t skew_ms = 0;  // this device's clock against the real one
  std::filesystem::path log;
  std::filesystem::path dump;  // empty: none

  std::vector<std::string> argv(const std::string& self) const;
};

// What a "run" prints once its library is open.
inline constexpr const char* kOpenedOffline = "open: the share was away";
inline constexpr const char* kOpenedOnline = "open: the share answered";

// The device's side, when the test binary was started with "--device".
int device_main(int argc, char** argv);

// The decision kinds a run makes; each log line's field tells them apart.
inline constexpr const char* kDecisionFields[] = {"file_added", "favorite",      "deleted_at",     "setting",
                                                  "album_name", "album_deleted", "member_present", "member_position"};

}  // namespace vornelic::testing
