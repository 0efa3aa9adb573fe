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
  // until killed when decisions > 0). "dates": import kUndatedFiles, keeping
  // their ops in the outbox.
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

// The files a "dates" run imports (below its local "in" folder, no EXIF) with
// their modification times, and where each lands with which capture time.
struct UndatedFile {
  const char* source;
  std::int64_t mtime_s;
  const char* placed;
  std::int64_t capture_ms;
};
inline constexpr UndatedFile kUndatedFiles[] = {
    {"Misc/a.bmp", 1'746'093'600, "2025/2025-05-01 - 2025-05-06 Misc/a.bmp", 1'746'093'600'000},  // 05-01 10:00
    {"Misc/b.bmp", 1'746'284'400, "2025/2025-05-01 - 2025-05-06 Misc/b.bmp", 1'746'284'400'000},  // 05-03 15:00
    {"Misc/c.bmp", 1'746'561'600, "2025/2025-05-01 - 2025-05-06 Misc/c.bmp", 1'746'561'600'000},  // 05-06 20:00
    {"2023-07-14 Beach/d.bmp", 1'689'357'600, "2023/2023-07-14 Beach/d.bmp", 1'689'357'600'000},    // 07-14 18:00
    {"2023-07-14 Beach/e.bmp", 1'704'067'200, "2023/2023-07-14 Beach/e.bmp", 1'689'336'000'000},    // 2024: noon 07-14
    {"Trips/2019/f.bmp", 1'614'938'400, "2021/2021-03-05/f.bmp", 1'614'938'400'000},                 // 2021-03-05 10:00
    {"g.bmp", 1'640'993'400, "2021/2021-12/g.bmp", 1'640'993'400'000},                               // 2021-12-31 23:30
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
