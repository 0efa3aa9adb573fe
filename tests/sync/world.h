#pragma once
// The world of the multi-device tests: a share, each device's own view of it
// (a link the test can point away), its local data folder and decision log,
// and its processes (this test binary started again with --device).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/library/paths.h"
#include "core/oplog/segments.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/convergence.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/device_process.h"

extern char** environ;

namespace vornelic::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A device process whose output goes to a file; it can be killed and waited for.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out) : out_(out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status once it has ended, -1 while it runs, -2 when it did not exit normally.
  int poll() {
    if (pid_ < 0) return -2;
    if (done_) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return -1;
    done_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
    return status_;
  }
  int wait() {
    while (poll() == -1) std::this_thread::sleep_for(10ms);
    return status_;
  }
  void kill() {
    if (poll() != -1) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  std::string output() const { return read_text(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

inline std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

struct Device {
  fs::path view;   // this device's link to the share
  fs::path local;
  fs::path log;
  std::string name;
  std::int64_t skew_ms = 0;
  bool share_up = true;
  int kills = 0;
};

struct Params {
  std::uint64_t seed;
  int decisions;  // per device and run phase
};

class World {
 public:
  explicit World(std::uint64_t seed) : rng_(seed), seed_(seed) {
    fs::create_directories(share_);
    fs::create_directories(dir_ / "nowhere");
    const std::int64_t skews[] = {0, -3 * 3'600'000, 90'000};
    for (int k = 0; k < 3; ++k) {
      Device d;
      d.name = "d" + std::to_string(k);
      d.view = dir_ / ("view-" + d.name);
      d.local = dir_ / d.name;
      d.log = dir_ / (d.name + ".decisions");
      d.skew_ms = skews[k];
      fs::create_directory_symlink(share_, d.view);
      devices_.push_back(std::move(d));
    }
  }

  // Points the device's view at the share or at nothing.
  void set_share(Device& d, bool up) {
    const fs::path next = d.view.string() + ".next";
    fs::remove(next);
    fs::create_directory_symlink(up ? share_ : dir_ / "nowhere" / "lib", next);
    fs::rename(next, d.view);
    if (d.share_up && !up) ++outages_;
    d.share_up = up;
  }

  DeviceRun run_of(const Device& d, const std::string& mode, int decisions, const fs::path& dump = {}) {
    return DeviceRun{mode, d.view, d.local, d.name, seed_ * 1000 + (++runs_), decisions, d.skew_ms, d.log, dump};
  }

  std::unique_ptr<Child> spawn(const DeviceRun& run) {
    return std::make_unique<Child>(run.argv(self_exe()), dir_ / (run.name + ".out"));
  }

  // Runs one device to its end; its exit status.
  int run_alone(const DeviceRun& run) {
    auto child = spawn(run);
    const int status = child->wait();
    if (status != 0) ADD_FAILURE() << run.name << " " << run.mode << " ended with " << status << "\n" << child->output();
    return status;
  }

  // All three decide at once while the shares come and go and devices are
  // killed and started again; ends when each has made its decisions. Each
  // device loses its share once at least, and with `kills` is killed once at
  // least, after a random number of its decisions.
  void decide(int decisions, bool kills) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t kNever = ~std::size_t{0};
    // A share goes away only from a device that has opened (a device that never
    // opened cannot start offline), however long a start takes on a busy
    // machine: each waits for its next "open:" line, then its outage is due.
    auto opens = [&](const Device& d) {
      const std::string out = output_of(d);
      std::size_t n = 0;
      for (const char* line : {kOpenedOffline, kOpenedOnline})
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
      return n;
    };
    std::vector<std::unique_ptr<Child>> children;
    std::vector<Clock::time_point> outage_at;
    std::vector<std::size_t> waiting_open;  // the "open:" lines seen before the start; kNever once it opened
    std::vector<std::chrono::milliseconds> after_open;  // the outage (or the return) that many ms after it
    std::vector<std::size_t> kill_after;  // decision-log lines
    auto next_kill = [&](const Device& d) { return lines_of(d.log).size() + 3 + pick(decisions / 2); };
    for (auto& d : devices_) {
      waiting_open.push_back(opens(d));
      after_open.push_back(std::chrono::milliseconds(200 + pick(1500)));
      children.push_back(spawn(run_of(d, "run", decisions)));
      kill_after.push_back(kills ? next_kill(d) : kNever);
      outage_at.push_back(Clock::time_point::max());
    }
    bool offline_restart = false;
    auto kill = [&](std::size_t k) {
      Device& d = devices_[k];
      children[k]->kill();
      ++d.kills;
      ++kills_;
      // Started again at once, offline when its share is away just now; the
      // first restart of a phase always is, and then runs to its end.
      const bool offline = !offline_restart;
      if (offline) {
        // Its share stays away until it has opened, then comes back.
        if (d.share_up) set_share(d, false);
        outage_at[k] = Clock::time_point::max();
        waiting_open[k] = opens(d);
        after_open[k] = std::chrono::milliseconds(300 + pick(700));
      }
      offline_restart = true;
      children[k] = spawn(run_of(d, "run", decisions / 2));
      kill_after[k] = !offline && d.kills < 2 && pick(2) == 0 ? next_kill(d) : kNever;
    };
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + pick(60)));
      bool running = false;
      for (std::size_t k = 0; k < devices_.size(); ++k) {
        const int status = children[k]->poll();
        if (status == -1) running = true;
        else if (status != 0) {
          ADD_FAILURE() << devices_[k].name << " ended with " << status << "\n" << children[k]->output();
          return;
        }
      }
      if (!running) break;
      const auto now = Clock::now();
      for (std::size_t k = 0; k < devices_.size(); ++k) {
        Device& d = devices_[k];
        if (waiting_open[k] != kNever && opens(d) > waiting_open[k]) {
          outage_at[k] = now + after_open[k];
          waiting_open[k] = kNever;
        }
        if (now >= outage_at[k]) {
          // Away for a while, then back.
          set_share(d, !d.share_up);
          outage_at[k] = d.share_up ? Clock::time_point::max() : now + std::chrono::milliseconds(300 + pick(1200));
        }
        if (kill_after[k] != kNever && children[k]->poll() == -1 && lines_of(d.log).size() >= kill_after[k]) kill(k);
      }
    }
    for (auto& d : devices_) set_share(d, true);
  }

  int kills() const { return kills_; }
  int outages() const { return outages_; }

  // Every device in turn reads, reconciles and writes, `rounds` times; the last
  // round writes the dumps.
  void settle(int rounds) {
    for (int r = 0; r < rounds; ++r)
      for (auto& d : devices_)
        run_alone(run_of(d, "settle", 0, r + 1 == rounds ? dump_of(d) : fs::path()));
  }

  fs::path dump_of(const Device& d) const { return dir_ / (d.name + ".rows"); }
  std::string output_of(const Device& d) const { return read_text(dir_ / (d.name + ".out")); }

  // The rows of a query over the device's catalogs (its one library), as rows() gives them.
  std::vector<std::string> catalog_rows(const Device& d, std::string_view sql) const {
    std::vector<std::string> out;
    for (auto& lib : fs::directory_iterator(d.local / "libraries")) {
      auto pool = open_catalog_file(lib.path() / "catalog.db");
      for (auto& row : rows(*pool, sql)) out.push_back(std::move(row));
    }
    return out;
  }

  // Removes from every device folder the segments every device has read
  // (through the lowest cursor any catalog holds for it; never the newest).
  std::uint64_t prune_read_segments() {
    std::map<std::string, std::uint64_t> lowest;
    std::set<std::string> folders;
    for (auto& e : fs::directory_iterator(share_ / ".vornelic/sync"))
      if (Uuid::parse(e.path().filename().string())) folders.insert(e.path().filename().string());
    for (const auto& d : devices_) {
      std::map<std::string, std::uint64_t> cursors;
      for (const auto& row : catalog_rows(d, "SELECT device, last_seq FROM sync_cursor")) {
        const auto bar = row.find('|');
        cursors[row.substr(0, bar)] = std::stoull(row.substr(bar + 1));
      }
      for (const auto& f : folders) {
        const std::uint64_t c = cursors.contains(f) ? cursors[f] : 0;
        lowest[f] = lowest.contains(f) ? std::min(lowest[f], c) : c;
      }
    }
    std::uint64_t removed = 0;
    for (const auto& [folder, limit] : lowest) {
      auto r = oplog::prune::remove_segments_through(share_, ".vornelic/sync/" + folder, limit);
      EXPECT_TRUE(r) << r.error().display();
      if (r) removed += *r;
    }
    return removed;
  }

  std::vector<Device>& devices() { return devices_; }
  const fs::path& share() const { return share_; }
  const fs::path& dir() const { return dir_.path(); }

  void add_device(const std::string& name, std::int64_t skew_ms) {
    Device d;
    d.name = name;
    d.view = dir_ / ("view-" + d.name);
    d.local = dir_ / d.name;
    d.log = dir_ / (d.name + ".decisions");
    d.skew_ms = skew_ms;
    fs::create_directory_symlink(share_, d.view);
    devices_.push_back(std::move(d));
  }

  void prune_all_segments() {
    for (auto& e : fs::directory_iterator(share_ / ".vornelic/sync")) {
      const std::string name = e.path().filename().string();
      if (!Uuid::parse(name)) continue;
      auto r = oplog::prune::remove_segments_through(share_, ".vornelic/sync/" + name, oplog::writer::kSegmentSeqMax);
      EXPECT_TRUE(r) << r.error().display();
    }
  }
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

 private:
  TempDir dir_;
  fs::path share_ = dir_ / "share" / "lib";
  std::vector<Device> devices_;
  std::mt19937_64 rng_;
  std::uint64_t seed_;
  int runs_ = 0;
  int kills_ = 0;
  int outages_ = 0;
};

// "clocks: <entity>|<field>|<hlc>|<precedence>" rows as (entity, field) -> hlc.
inline std::map<std::pair<std::string, std::string>, std::string> clocks_of(const std::vector<std::string>& dump) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& r : dump) {
    if (!r.starts_with("clocks: ")) continue;
    const std::string row = r.substr(8);
    const auto a = row.find('|'), b = row.find('|', a + 1), c = row.find('|', b + 1);
    out[{row.substr(0, a), row.substr(a + 1, b - a - 1)}] = row.substr(b + 1, c - b - 1);
  }
  return out;
}

// Every decision in the devices' logs is in force in the dump (its field clock
// reached or passed); the decisions of each field counted.
inline std::map<std::string, int> decisions_in_force(World& w, const std::vector<std::string>& dump) {
  const auto clocks = clocks_of(dump);
  std::map<std::string, int> kinds;
  for (const auto& d : w.devices()) {
    for (const auto& line : lines_of(d.log)) {
      const auto a = line.find('\t'), b = line.find('\t', a + 1);
      const std::string entity = line.substr(0, a), field = line.substr(a + 1, b - a - 1), hlc = line.substr(b + 1);
      ++kinds[field];
      auto found = clocks.find({entity, field});
      if (found == clocks.end()) {
        ADD_FAILURE() << d.name << " decided " << entity << " " << field << " and it is gone";
        continue;
      }
      EXPECT_GE(found->second, hlc) << d.name << " decided " << entity << " " << field;
    }
  }
  return kinds;
}

}  // namespace vornelic::testing
