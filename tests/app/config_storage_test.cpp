/*
 * Exercises how the app config is decoded from text, written to disk, located through the
 * environment and kept private by its permissions. Decoding yields a whole config even for
 * unusable text, while a write reports failure and leaves the earlier file as it was. Tests that
 * write files use their own temp folder, and environment changes are scoped to a block, so cases
 * do not affect each other.
 */
#include "app/config_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace vornelic::app::config_storage {
namespace {

using testing::TempDir;

TEST(AppConfigDecode, MalformedFilesGiveDefaults) {
  // One bad field here costs the whole file: the repeated theme_mode yields the default theme,
  // neither dark nor light.
  const char* defaults[] = {
      "",
      "true",
      R"({"theme_mode":"sepia"})",
      R"({"crash_reporting_opt_in":1})",
      R"({"theme_mode":"dark","theme_mode":"light"})",
      R"({"theme_mode":"dark"} trailing)",
      R"({"library_root":5})",
  };
  for (const char* text : defaults) EXPECT_EQ(decode_app_config(text), AppConfig{}) << text;
}

TEST(AppConfigDecode, ValidAndLenientFields) {
  struct Case {
    const char* text;
    AppConfig want;
  };
  // An unknown or mistyped performance_mode falls back alone and its neighbours survive, unlike a
  // bad theme_mode. Unknown keys are ignored, and a null library_root counts as unset.
  const Case cases[] = {
      {R"({"theme_mode":"dark","performance_mode":"turbo"})", {.theme_mode = ThemeMode::dark}},
      {R"({"theme_mode":"light","extra":[1,2]})", {.theme_mode = ThemeMode::light}},
      {R"(  {"library_root":"/photos","crash_reporting_opt_in":true,"performance_mode":"full"})",
       {.library_root = "/photos", .crash_reporting_opt_in = true, .performance_mode = PerformanceMode::full}},
      {R"({"library_root":null,"performance_mode":7,"crash_reporting_prompted":true})",
       {.crash_reporting_prompted = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_app_config(c.text), c.want) << c.text;
}

TEST(AppConfigWrite, ExactTextAndModes) {
  TempDir dir;
  auto path = dir / "cfg" / "vornelic" / "config.json";
  // With the mask cleared, the process cannot narrow the modes by accident, so 0600 and 0700 must
  // come from the writer itself.
  mode_t old = ::umask(0);
  ASSERT_TRUE(write_app_config(AppConfig{}, path));
  ::umask(old);
  // An unset library_root is left out rather than written as null.
  EXPECT_EQ(testing::read_text(path),
            "{\n  \"crash_reporting_opt_in\": false,\n  \"crash_reporting_prompted\": false,\n"
            "  \"theme_mode\": \"system\",\n  \"performance_mode\": \"auto\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  AppConfig full{.library_root = "/p/Vornelic Library", .crash_reporting_opt_in = true,
                 .theme_mode = ThemeMode::dark, .performance_mode = PerformanceMode::light};
  ASSERT_TRUE(write_app_config(full, path));
  EXPECT_EQ(parse_app_config(path), full);
  EXPECT_TRUE(testing::read_text(path).starts_with("{\n  \"library_root\": \"/p/Vornelic Library\",\n"));
}

TEST(AppConfigWrite, NonUtf8RootChangesNothing) {
  TempDir dir;
  auto path = dir / "config.json";
  ASSERT_TRUE(write_app_config(AppConfig{.theme_mode = ThemeMode::dark}, path));
  // The byte FF cannot occur in valid UTF-8. The dark theme read back below shows that the refusal
  // came before the old file was replaced.
  auto r = write_app_config(AppConfig{.library_root = "/bad\xFF"}, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(parse_app_config(path).theme_mode, ThemeMode::dark);
}

TEST(AppConfigPath, XdgMustBeAbsolute) {
  testing::ScopedEnv home("HOME", "/home/u");
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(config_path(), std::filesystem::path("/x/cfg/vornelic/config.json"));
  }
  {
    // A relative value is ignored, and the path falls back to .config under HOME.
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(config_path(), std::filesystem::path("/home/u/.config/vornelic/config.json"));
  }
}

TEST(HardenPermissions, TightensExistingFolderAndFile) {
  TempDir dir;
  auto folder = dir / "vornelic";
  testing::write_text(folder / "config.json", "{}");
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / "config.json").c_str(), 0644);
  harden_permissions(folder);
  struct stat st {};
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((folder / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  harden_permissions(dir / "missing");  // not an error
}

}  // namespace
}  // namespace vornelic::app::config_storage
