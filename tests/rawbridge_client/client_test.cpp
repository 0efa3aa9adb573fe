// The program's side of the RAW bridge against stub libraries and the real
// one: version checks, failures, buffers, the search for the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/compute/pools.h"
#include "core/thumb_cache/rawbridge_client.h"
#include "tests/support/dng_writer.h"
#include "tests/support/temp_dir.h"

namespace vornelic::rawbridge_client {
namespace {

using testing::TempDir;

// Each variant has its own directory, so every stub keeps the file name of the real library.
std::filesystem::path stub(const char* variant) {
  return std::filesystem::path(VORNELIC_STUB_BRIDGE_DIR) / variant / "libvornelic_rawbridge.so";
}

// A failed load is recorded but does not stop the test; the caller then gets an empty Library.
Library load_ok(const std::filesystem::path& path) {
  auto library = load({path});
  EXPECT_TRUE(library.has_value()) << library.error();
  return library.value_or(Library{});
}

// Reaches a variable exported by a stub, by reference, so each call reads its current value. T
// must be the variable's real type and the stub must export that name, because neither is checked.
template <class T>
T& stub_variable(const Library& library, const char* name) {
  return *static_cast<T*>(dlsym(library.handle, name));
}

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(RawBridgeClientErrors, DisplayTexts) {
  const std::pair<RawBridgeError, std::string> cases[] = {
      {RawBridgeError::missing("no loadable bridge at []"),
       "RAW decoder component is missing: no loadable bridge at []"},
      {RawBridgeError::abi_mismatch(4), "RAW decoder component has ABI version 4, expected 3"},
      {RawBridgeError::no_dimensions(2),
       "RAW decoder component (ABI 2) cannot report the developed size"},
      {RawBridgeError::bridge("RAW decode failed: x"), "RAW decode failed: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(RawBridgeClientErrors, ErrorBufferText) {
  struct Case {
    std::string buffer;  // padded to 512 with NULs unless full
    int32_t code;
    std::string expected;
  };
  // A buffer filled to its last byte has no end mark, so its text is dropped in favour of the
  // code. In the last row \xC3 opens a two-byte UTF-8 character whose second byte is gone; it
  // becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"RAW decode failed: bad", -1, "RAW decode failed: bad"},
      {"", -1, "bridge error code -1"},
      {std::string(512, 'a'), -2, "bridge error code -2"},  // no NUL within the buffer
      {"cut \xC3", -1, "cut \xEF\xBF\xBD"},                  // cut inside a character
  };
  for (const Case& c : cases) {
    char buffer[kErrorBufferSize] = {};
    // Copies no more than the buffer holds: the 512-character row fills it completely, and shorter
    // rows leave NULs behind them.
    std::memcpy(buffer, c.buffer.data(), std::min(c.buffer.size(), sizeof buffer));
    EXPECT_EQ(error_text(buffer, c.code), c.expected);
  }
}

TEST(RawBridgeClientLoad, ListsEveryCandidateThatFailed) {
  TempDir dir;
  testing::write_text(dir / "not-a-library.so", "plain text");
  const auto missing = dir / "missing.so";
  const auto text_file = dir / "not-a-library.so";
  auto loaded = load({missing, text_file});
  ASSERT_FALSE(loaded.has_value());
  const std::string& why = loaded.error();
  // Only the start and end of the message are fixed here, since the loader's own wording in the
  // middle can differ between systems.
  const std::string head = "no loadable bridge at [" + missing.string() + " (not found), " +
                           text_file.string() + " (";
  EXPECT_TRUE(why.starts_with(head)) << why;
  EXPECT_NE(why.find("not-a-library.so: "), std::string::npos) << why;  // dlopen's message
  EXPECT_TRUE(why.ends_with(")]")) << why;

  EXPECT_EQ(load({}).error(), "no loadable bridge at []");
  // Paths are shown as text: bytes that are not UTF-8 are replaced.
  EXPECT_EQ(load({"/nonexistent/\xFF" "bridge.so"}).error(),
            "no loadable bridge at [/nonexistent/\xEF\xBF\xBD" "bridge.so (not found)]");
  // The length is given because the literal would otherwise end at its NUL: 6 characters, the NUL
  // and 4 more make 11.
  const std::string with_nul("/tmp/a\0b.so", 11);
  EXPECT_EQ(load({with_nul}).error(),
            "no loadable bridge at [" + std::filesystem::path(with_nul).string() +
                " (the path contains a NUL byte and cannot be passed to the loader)]");
}

TEST(RawBridgeClientLoad, TakesTheFirstCandidateThatLoads) {
  TempDir dir;
  // The missing file is passed over and the version 2 stub is taken, although another stub follows
  // it. The reported version tells which one was loaded.
  auto loaded = load({dir / "missing.so", stub("old_abi"), stub("echo")});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(abi_version(*loaded).value(), 2);
}

TEST(RawBridgeClientStubs, VersionTwoDecodesButHasNoDevelopedSize) {
  // An older version is not refused as a whole: decoding, previews and the thread limit work, and
  // only the size reading fails, with an error kind of its own.
  const Library lib = load_ok(stub("old_abi"));
  auto image = decode(lib, "raw bytes");
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  // 3 * 2 pixels of 4 bytes make 24, so index 23 is the last byte and shows that the copy reaches
  // the end.
  ASSERT_EQ(image->pixels.size(), 24u);
  EXPECT_EQ(image->pixels[23], 23);
  EXPECT_EQ(preview(lib, "jpeg").value(), "jpeg");
  EXPECT_TRUE(set_thread_limit(lib, 2).has_value());
  auto size = dimensions(lib, "raw bytes");
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().kind(), RawBridgeError::Kind::NoDimensions);
  EXPECT_EQ(size.error().display(), "RAW decoder component (ABI 2) cannot report the developed size");
}

TEST(RawBridgeClientStubs, FutureVersionIsRefusedByEveryOperation) {
  const Library lib = load_ok(stub("future_abi"));
  const std::string expected = "RAW decoder component has ABI version 4, expected 3";
  EXPECT_EQ(abi_version(lib).error().display(), expected);
  EXPECT_EQ(decode(lib, "x").error().display(), expected);
  EXPECT_EQ(preview(lib, "x").error().display(), expected);
  EXPECT_EQ(dimensions(lib, "x").error().display(), expected);
  EXPECT_EQ(set_thread_limit(lib, 1).error().display(), expected);
  // The stub's variable still has its starting value, so the version was checked before the
  // library function was reached.
  EXPECT_EQ(stub_variable<uint32_t>(lib, "stub_last_thread_limit"), 0u);  // never called
}

TEST(RawBridgeClientStubs, FailureWithoutMessageGivesTheCode) {
  const Library lib = load_ok(stub("failing"));
  // A braced list needs one element type, so the preview and dimensions errors are converted to
  // RawBridgeError, which decode's error already is.
  for (const auto& error : {decode(lib, "x").error(), RawBridgeError(preview(lib, "x").error()),
                            RawBridgeError(dimensions(lib, "x").error())}) {
    EXPECT_EQ(error.kind(), RawBridgeError::Kind::Bridge);
    EXPECT_EQ(error.display(), "bridge error code -1");
  }
  // The message names the count the caller asked for, 0, while the stub records the 1 that was
  // really passed on.
  EXPECT_EQ(set_thread_limit(lib, 0).error().display(),
            "the RAW bridge refused a pool of 0 threads (code -1)");
  EXPECT_EQ(stub_variable<uint32_t>(lib, "stub_last_thread_limit"), 1u);  // 0 asks for 1
}

TEST(RawBridgeClientStubs, ShortBufferIsMalformedAndStillGivenBack) {
  const Library lib = load_ok(stub("malformed"));
  auto image = decode(lib, "x");
  ASSERT_FALSE(image.has_value());
  // A 100x100 RGBA image needs 40000 bytes, and the client checks the returned length against the
  // reported size before it accepts the pixels.
  EXPECT_EQ(image.error().display(), "bridge returned a malformed 100x100 buffer");
  // The count shows that the error path releases the buffer too, exactly once.
  EXPECT_EQ(stub_variable<int>(lib, "stub_buffers_freed"), 1);
}

// Without a way to give buffers back, the bridge is not asked for any.
TEST(RawBridgeClientStubs, MissingFreeFunctionFailsTheCall) {
  const Library lib = load_ok(stub("no_free"));
  auto image = decode(lib, "x");
  ASSERT_FALSE(image.has_value());
  // A symbol that cannot be found is reported as Missing, like an absent library, and not as
  // Bridge, which stands for a failed call.
  EXPECT_EQ(image.error().kind(), RawBridgeError::Kind::Missing);
  EXPECT_TRUE(image.error().text().starts_with("bridge symbol lookup failed: ")) << image.error().text();
  auto jpeg = preview(lib, "x");
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().kind(), RawBridgeError::Kind::Missing);
  // Zero calls show that the free function is looked up before the work starts; a buffer obtained
  // without it could not be returned.
  EXPECT_EQ(stub_variable<int>(lib, "stub_decode_calls"), 0);
  EXPECT_EQ(stub_variable<int>(lib, "stub_preview_calls"), 0);
}

TEST(RawBridgeClientStubs, ThreadLimitIsClampedToTheBridgeRange) {
  const Library lib = load_ok(stub("echo"));
  // The bridge takes a 32-bit count. 2^40 becomes the largest such value, 4294967295; plain
  // truncation would turn it into 0.
  const std::pair<size_t, uint32_t> cases[] = {
      {0, 1}, {1, 1}, {12, 12}, {size_t{1} << 40, 4294967295u}};
  for (const auto& [asked, passed] : cases) {
    ASSERT_TRUE(set_thread_limit(lib, asked).has_value());
    EXPECT_EQ(stub_variable<uint32_t>(lib, "stub_last_thread_limit"), passed);
  }
  // Compared as a difference, because the count lives in the library and may already include
  // releases from earlier calls.
  const int freed = stub_variable<int>(lib, "stub_buffers_freed");
  // The explicit length of 9 keeps the bytes after the embedded NUL, so this also shows that a
  // preview is copied by length and not as a C string.
  EXPECT_EQ(preview(lib, std::string("\xFF\xD8\xFF\x00 jpeg", 9)).value(),
            std::string("\xFF\xD8\xFF\x00 jpeg", 9));
  EXPECT_EQ(stub_variable<int>(lib, "stub_buffers_freed"), freed + 1);
  EXPECT_EQ(dimensions(lib, "x").value(), (std::pair<uint32_t, uint32_t>{6000, 4000}));
}

TEST(RawBridgeClientRealBridge, DecodesPreviewsAndSizesADng) {
  const Library lib = load_ok(VORNELIC_RAWBRIDGE_FILE);
  EXPECT_EQ(abi_version(lib).value(), 3);
  const std::string dng = as_text(testing::make_cfa_dng(
      {.width = 120, .height = 80, .preview = testing::DngPreview{60, 40}}));
  auto image = decode(lib, dng);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->width, 120u);
  EXPECT_EQ(image->height, 80u);
  EXPECT_EQ(image->pixels.size(), 120u * 80 * 4);
  EXPECT_EQ(dimensions(lib, dng).value(), (std::pair<uint32_t, uint32_t>{120, 80}));
  auto jpeg = preview(lib, dng);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().display();
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));

  // Empty input still reaches the library: the error is of kind Bridge and carries the library's
  // own text.
  auto junk = decode(lib, "");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind(), RawBridgeError::Kind::Bridge);
  EXPECT_TRUE(junk.error().display().starts_with("unrecognized RAW: ")) << junk.error().display();
  EXPECT_TRUE(set_thread_limit(lib, 2).has_value());
}

// The process-wide library is loaded once; these run in a fresh process each
// (death-test children re-run the binary), so that no earlier test loaded it.
class RawBridgeClientProcess : public ::testing::Test {
 protected:
  // With the "fast" style a child is a plain fork and would inherit any library the parent had
  // already loaded.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Child bodies: exit 0 when everything held.
[[noreturn]] void missing_library_child() {
  TempDir dir;
  const auto configured = dir / "libvornelic_rawbridge.so";
  // Must come before the first client call, since the result of that first search is what the
  // process remembers.
  setenv("VORNELIC_RAWBRIDGE_PATH", configured.c_str(), 1);
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The search order as text: the configured path, the directory of the executable, then
  // Resources/rawbridge beside that directory. The ".." stays in the path as written. The test
  // needs both of the latter places to hold no library.
  const std::string expected =
      "RAW decoder component is missing: no loadable bridge at [" + configured.string() +
      " (not found), " + (exe_dir / "libvornelic_rawbridge.so").string() + " (not found), " +
      (exe_dir / ".." / "Resources" / "rawbridge" / "libvornelic_rawbridge.so").string() +
      " (not found)]";
  auto first = decode("x");
  const bool first_ok = !first && first.error().display() == expected;
  // Goes to stderr, which the death test shows when the exit code is wrong.
  if (!first_ok) fprintf(stderr, "first: %s\n", first ? "decoded" : first.error().display().c_str());
  // The library appears where it was looked for: no effect until restart.
  std::filesystem::copy_file(VORNELIC_RAWBRIDGE_FILE, configured);
  // A different operation on purpose: the failure belongs to the process-wide library, not to one
  // function.
  auto again = set_thread_limit(1);
  const bool again_ok = !again && again.error().display() == expected;
  // The exit code carries the verdict, because an EXPECT failure recorded in the child would not
  // reach the parent's results.
  std::_Exit(first_ok && again_ok ? 0 : 1);
}

[[noreturn]] void recorded_path_child() {
  // Clears an inherited setting that could otherwise affect the candidate list.
  unsetenv("VORNELIC_RAWBRIDGE_PATH");
  init_once(VORNELIC_RAWBRIDGE_FILE);
  init_once("/nonexistent/libvornelic_rawbridge.so");  // ignored
  const auto candidates = candidate_paths();
  // The recorded path comes first and two further places follow. Had the second init_once been
  // taken in as well, the count or the first entry would differ.
  bool ok = candidates.size() == 3 && candidates[0] == VORNELIC_RAWBRIDGE_FILE;
  // A limit of 0 succeeds because the client raises it to 1 before it calls the bridge.
  ok = ok && set_thread_limit(0).has_value();
  auto size = dimensions(as_text(testing::make_cfa_dng({.width = 64, .height = 48})));
  ok = ok && size && *size == std::pair<uint32_t, uint32_t>{64, 48};
  std::_Exit(ok ? 0 : 1);
}

// Applying a performance mode sizes the bridge's pool to the foreground
// thread count.
[[noreturn]] void performance_mode_child() {
  unsetenv("VORNELIC_RAWBRIDGE_PATH");
  // The path has to be recorded before the mode is applied, as applying it is what first uses the
  // library here.
  init_once(VORNELIC_RAWBRIDGE_FILE);
  compute::set_performance_mode(compute::PerformanceMode::light);
  const size_t expected = compute::pools_snapshot().foreground_threads;
  size_t named = 0;
  // Linux keeps one directory per live thread here, with the thread's name in comm. Names are cut
  // to 15 characters, which leaves the 13-character prefix whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("vornelic-raw-")) ++named;
  }
  if (named != expected) fprintf(stderr, "%zu bridge threads, expected %zu\n", named, expected);
  // Requiring at least one thread keeps 0 == 0 from passing when no pool was started.
  std::_Exit(named == expected && expected >= 1 ? 0 : 1);
}

TEST_F(RawBridgeClientProcess, PerformanceModeSizesTheBridgePool) {
  // The empty pattern matches any stderr text, so the exit code alone decides.
  EXPECT_EXIT(performance_mode_child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RawBridgeClientProcess, MissingLibraryIsRememberedUntilRestart) {
  EXPECT_EXIT(missing_library_child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RawBridgeClientProcess, RecordedPathComesFirstAndOnlyOnce) {
  EXPECT_EXIT(recorded_path_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornelic::rawbridge_client
