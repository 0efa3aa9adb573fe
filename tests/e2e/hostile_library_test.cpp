// The real program with a library folder that another computer sharing it has
// turned hostile: the manifest or the newest own op segment replaced by a link
// to an endless device or by a FIFO. The program must answer at once with a
// clear error, never block on the file and never read it into memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/program.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

enum class Plant { link_to_dev_zero, fifo };

void plant(const fs::path& file, Plant what) {
  fs::remove(file);
  if (what == Plant::link_to_dev_zero) fs::create_symlink("/dev/zero", file);
  else ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
}

// The program's peak resident memory in KiB (VmHWM), or -1.
long peak_kib(const DrivenProgram& app) {
  const auto pid = app.pid();
  if (!pid) return -1;
  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Far below the gigabytes an endless file read into memory would take.
constexpr long kPeakLimitKib = 1024 * 1024;

std::string library_logs(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (fs::directory_iterator it(root / ".vornelic" / "logs", ec), end; !ec && it != end; it.increment(ec))
    all += read_text(it->path());
  return all;
}

TEST(HostileLibrary, AManifestThatIsALinkOrAFifoIsRefusedAtOnce) {
  struct Case {
    Plant what;
    const char* reason;
  };
  const Case cases[] = {
      {Plant::link_to_dev_zero, "path leaves the library root"},
      {Plant::fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    E2EHome home;
    const fs::path root = home / "lib";
    {
      Program first;
      ASSERT_TRUE(first.started()) << first.error();
      auto created = first.invoke("library_create", {{"path", root.string()}});
      ASSERT_TRUE(created["ok"].get<bool>()) << created;
      // A start on the same folders while it still runs would only bring it
      // forward and end.
      first.quit();
      ASSERT_TRUE(first.wait_exit(seconds(1))) << "the first start had not ended 20 s after its quit";
    }
    plant(root / ".vornelic" / "library.json", c.what);

    // Started again, the program finds the remembered library spoiled.
    Program again;
    ASSERT_TRUE(again.started()) << again.error();
    auto status = again.invoke("library_status");
    EXPECT_EQ(status["ok"], false) << status;
    EXPECT_EQ(status["error"], "io error at " + (root / ".vornelic" / "library.json").string() + ": " + c.reason)
        << status;
    // Still answering, and nothing was read into memory.
    EXPECT_TRUE(again.invoke("performance_get")["ok"].get<bool>());
    EXPECT_GT(peak_kib(again), 0);
    EXPECT_LT(peak_kib(again), kPeakLimitKib);
  }
}

// A link or a FIFO planted under this device's newest segment name is no
// segment: the flush is not stuck behind it, the next op goes out under the next
// number, and nothing reads the planted file.
TEST(HostileLibrary, ANewestSegmentThatIsALinkOrAFifoIsSteppedOverAndNeverRead) {
  for (Plant what : {Plant::link_to_dev_zero, Plant::fifo}) {
    E2EHome home;
    const fs::path root = home / "lib";
    Program program;
    ASSERT_TRUE(program.started()) << program.error();
    auto created = program.invoke("library_create", {{"path", root.string()}});
    ASSERT_TRUE(created["ok"].get<bool>()) << created;

    // One op reaches the share as this device's first segment.
    ASSERT_TRUE(program.invoke("library_settings_set", {{"key", "theme"}, {"value", "dark"}})["ok"].get<bool>());
    fs::path segment;
    ASSERT_TRUE(wait_until(seconds(30), [&] {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root / ".vornelic" / "sync", ec), end; !ec && it != end;
           it.increment(ec))
        if (it->path().filename() == "0000000001.ops.ndjson") segment = it->path();
      return !segment.empty();
    })) << "no segment was written";
    plant(segment, what);

    ASSERT_TRUE(program.invoke("library_settings_set", {{"key", "theme"}, {"value", "light"}})["ok"].get<bool>());
    const fs::path next = segment.parent_path() / "0000000002.ops.ndjson";
    EXPECT_TRUE(wait_until(seconds(30), [&] { return fs::is_regular_file(fs::symlink_status(next)); }))
        << library_logs(root);
    if (fs::is_regular_file(fs::symlink_status(next))) {
      EXPECT_NE(read_text(next).find("light"), std::string::npos);
    }
    EXPECT_EQ(library_logs(root).find("op log: flush failed"), std::string::npos) << library_logs(root);
    auto status = program.invoke("library_sync_status");
    ASSERT_TRUE(status["ok"].get<bool>()) << status;
    EXPECT_TRUE(status["value"]["flush_stuck"].is_null()) << status;
    EXPECT_TRUE(program.invoke("performance_get")["ok"].get<bool>());
    EXPECT_GT(peak_kib(program), 0);
    EXPECT_LT(peak_kib(program), kPeakLimitKib);
    // The planted file is still what it was: the program did not replace it.
    EXPECT_TRUE(what == Plant::fifo ? fs::is_fifo(fs::symlink_status(segment)) : fs::is_symlink(segment));
  }
}

}  // namespace
}  // namespace vornelic::testing
