#include "app/system_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vornelic::app::system {
namespace {

namespace fs = std::filesystem;

// A desktop whose only handler for folders is a script that writes down the
// argument it was started with.
TEST(OpenFolder, HandsTheFolderUriToTheDesktopHandler) {
  testing::TempDir dir;
  const fs::path out = dir / "opened.txt";
  const fs::path script = dir / "bin/file-browser";
  // Written under a temp name and renamed, so the test never reads a half-written file.
  testing::write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                                  ".tmp' '" + out.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  testing::write_text(dir / "data/applications/test-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                          " %u\nMimeType=inode/directory;\n");
  testing::write_text(dir / "config/mimeapps.list", "[Default Applications]\ninode/directory=test-browser.desktop\n");
  testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "none").c_str());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  testing::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (dir / "none").c_str());
  testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");

  const fs::path folder = dir / "My Library; $(touch pwned)";
  fs::create_directories(folder);
  auto opened = open_folder(folder);
  ASSERT_TRUE(opened) << opened.error();
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(out));
  // GIO hands a local folder's file:// URI to the handler as the plain path.
  const std::string arg = testing::read_text(out);
  EXPECT_TRUE(arg == folder.string() || arg.starts_with("file://")) << arg;
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

}  // namespace
}  // namespace vornelic::app::system
