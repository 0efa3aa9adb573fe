// The C boundary's rules: null arguments, the error buffer, bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/rawbridge/bridge_under_test.h"
#include "tests/support/dng_writer.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {
namespace {

// Built on the first call and shared by the tests, which take it by const reference and copy it
// before changing anything.
const std::vector<uint8_t>& sample_dng() {
  static const auto dng = make_cfa_dng({.width = 64, .height = 48});
  return dng;
}

// A real JPEG made by ImageMagick's convert; its bytes are read into the result before dir is
// destroyed.
std::vector<uint8_t> jpeg_file() {
  TempDir dir;
  run_capture({"convert", "-size", "64x48", "gradient:red-blue", (dir / "a.jpg").string()});
  std::ifstream in(dir / "a.jpg", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RawbridgeInterface, ReportsVersionThree) {
  // get() has already tried the load when the failure message is built, so dlerror() can tell why
  // it failed.
  ASSERT_NE(BridgeUnderTest::get().handle, nullptr) << dlerror();
  EXPECT_EQ(BridgeUnderTest::get().abi_version(), 3);
}

// A null required pointer returns -3 at once and leaves the error buffer as
// it was.
TEST(RawbridgeInterface, NullArgumentsAreRefusedWithoutTouchingTheBuffer) {
  const auto& b = BridgeUnderTest::get();
  const auto& dng = sample_dng();
  uint8_t* ptr = nullptr;
  size_t len = 0;
  uint32_t w = 0, h = 0;
  struct Case {
    const char* name;
    // One signature for three functions of different shapes, so a single table can drive them.
    // Lambdas convert to this pointer type only when they capture nothing, which is why they call
    // sample_dng() for the size instead of using the local dng.
    int32_t (*call)(const BridgeUnderTest&, const uint8_t*, uint8_t**, size_t*, uint32_t*,
                    uint32_t*, char*);
    bool null_data, null_ptr, null_len, null_w, null_h;
  };
  auto decode = [](const BridgeUnderTest& b, const uint8_t* d, uint8_t** p, size_t* l,
                   uint32_t* w, uint32_t* h, char* e) {
    return b.decode(d, sample_dng().size(), p, l, w, h, e, 64);
  };
  auto dims = [](const BridgeUnderTest& b, const uint8_t* d, uint8_t**, size_t*, uint32_t* w,
                 uint32_t* h, char* e) { return b.dimensions(d, sample_dng().size(), w, h, e, 64); };
  auto preview = [](const BridgeUnderTest& b, const uint8_t* d, uint8_t** p, size_t* l, uint32_t*,
                    uint32_t*, char* e) { return b.preview(d, sample_dng().size(), p, l, e, 64); };
  // Each row nulls exactly one pointer, so a -3 can only come from that one. dimensions has no
  // buffer outputs and preview has no size outputs, hence 5 + 3 + 3 rows.
  const Case cases[] = {
      {"decode data", decode, true, false, false, false, false},
      {"decode out_ptr", decode, false, true, false, false, false},
      {"decode out_len", decode, false, false, true, false, false},
      {"decode out_width", decode, false, false, false, true, false},
      {"decode out_height", decode, false, false, false, false, true},
      {"dimensions data", dims, true, false, false, false, false},
      {"dimensions out_width", dims, false, false, false, true, false},
      {"dimensions out_height", dims, false, false, false, false, true},
      {"preview data", preview, true, false, false, false, false},
      {"preview out_ptr", preview, false, true, false, false, false},
      {"preview out_len", preview, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char err[64];
    // Filled with 'x' and not zeros, so that even a lone terminating NUL written by the bridge
    // would show.
    std::memset(err, 'x', sizeof err);
    const int32_t code = c.call(b, c.null_data ? nullptr : dng.data(), c.null_ptr ? nullptr : &ptr,
                                c.null_len ? nullptr : &len, c.null_w ? nullptr : &w,
                                c.null_h ? nullptr : &h, err);
    EXPECT_EQ(code, -3);
    // Both strings are built with an explicit length because the buffer holds no NUL; all 64 bytes
    // are compared.
    EXPECT_EQ(std::string(err, sizeof err), std::string(sizeof err, 'x'));
    // No row may hand out a buffer, so there is nothing to free in this loop.
    EXPECT_EQ(ptr, nullptr);
  }
}

TEST(RawbridgeInterface, SuccessLeavesTheErrorBufferAlone) {
  const auto& b = BridgeUnderTest::get();
  const auto& dng = sample_dng();
  char err[16];
  std::memset(err, 'x', sizeof err);
  uint8_t* ptr = nullptr;
  size_t len = 0;
  uint32_t w = 0, h = 0;
  ASSERT_EQ(b.decode(dng.data(), dng.size(), &ptr, &len, &w, &h, err, sizeof err), 0);
  EXPECT_EQ(len, size_t{w} * h * 4);
  b.free_buffer(ptr, len);
  ASSERT_EQ(b.dimensions(dng.data(), dng.size(), &w, &h, err, sizeof err), 0);
  // Checked after both calls, over all 16 bytes: success does not even write an empty message.
  EXPECT_EQ(std::string(err, sizeof err), std::string(sizeof err, 'x'));
}

TEST(RawbridgeInterface, MessagesAreCutToTheBuffer) {
  const auto& b = BridgeUnderTest::get();
  const uint8_t junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint32_t w = 0, h = 0;
  struct Case {
    size_t cap;
    std::string expected;
  };
  // The capacity counts the terminating NUL. With 10 bytes, 9 characters fit, "unrecogni"; with
  // 19, the 18 characters of "unrecognized RAW: " fit; with 1, only the NUL.
  for (const Case& c : {Case{1, ""}, Case{10, "unrecogni"}, Case{19, "unrecognized RAW: "}}) {
    SCOPED_TRACE(c.cap);
    // Larger than the largest capacity tried, 19, so err[c.cap] is a valid byte that the bridge
    // was told not to use.
    char err[32];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(b.dimensions(junk, sizeof junk, &w, &h, err, c.cap), -1);
    EXPECT_EQ(std::string(err), c.expected);
    EXPECT_EQ(err[c.cap], 'x');  // nothing written past the capacity
  }
  // No buffer at all, or one of no capacity: the code alone.
  EXPECT_EQ(b.dimensions(junk, sizeof junk, &w, &h, nullptr, 512), -1);
  // No NUL is present and none may be added, so the comparison below names its length.
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(b.dimensions(junk, sizeof junk, &w, &h, untouched, 0), -1);
  EXPECT_EQ(std::string(untouched, 4), "xxxx");
}

// A freed block gets the allocator's bookkeeping written into its first bytes
// (or, under AddressSanitizer, any read of it is reported), so a buffer that
// reads back unchanged after free_buffer(ptr, 0) was not freed.
TEST(RawbridgeInterface, FreeBufferIgnoresNullAndZeroLength) {
  const auto& b = BridgeUnderTest::get();
  b.free_buffer(nullptr, 10);
  uint8_t local = 7;
  b.free_buffer(&local, 0);  // not the bridge's buffer, but length 0: no effect
  EXPECT_EQ(local, 7);

  const auto& dng = sample_dng();
  uint8_t* ptr = nullptr;
  size_t len = 0;
  uint32_t w = 0, h = 0;
  char err[64];
  ASSERT_EQ(b.decode(dng.data(), dng.size(), &ptr, &len, &w, &h, err, sizeof err), 0) << err;
  // Makes sure there are enough bytes for the allocator's writes to show up in; 64x48 gives 12288.
  ASSERT_GE(len, 32u);
  // A copy taken before the zero-length call, since the buffer itself is what that call might
  // disturb.
  const std::vector<uint8_t> before(ptr, ptr + len);
  b.free_buffer(ptr, 0);
  EXPECT_EQ(std::vector<uint8_t>(ptr, ptr + len), before);
  b.free_buffer(ptr, len);  // the real release, once
}

// What is not a RAW file, or is a broken one, fails with a message; nothing
// is written to the outputs.
TEST(RawbridgeInterface, BadInputFailsWithAMessage) {
  const auto& dng = sample_dng();
  // A fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> random(4096);
  for (auto& byte : random) byte = static_cast<uint8_t>(rng());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* prefix;
  };
  // Every row expects the same prefix, whichever way the input is wrong. The empty row still
  // passes a non-null pointer, so it is judged as bad input (-1) and not as a null argument (-3).
  // The last row keeps the first 200 bytes of a valid file.
  const Case cases[] = {
      {"empty", {}, "unrecognized RAW: "},
      {"a JPEG named .nef", jpeg_file(), "unrecognized RAW: "},
      {"random bytes", random, "unrecognized RAW: "},
      {"header only", {dng.begin(), dng.begin() + 200}, "unrecognized RAW: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeOutcome decoded = bridge_decode(c.bytes);
    EXPECT_EQ(decoded.code, -1);
    EXPECT_TRUE(decoded.message.starts_with(c.prefix)) << decoded.message;
    // The outcome starts with width 0, so 0 here means the failed call did not store a size.
    EXPECT_EQ(decoded.width, 0u);
    const SizeOutcome size = bridge_dimensions(c.bytes);
    EXPECT_EQ(size.code, -1);
    EXPECT_TRUE(size.message.starts_with(c.prefix)) << size.message;
    const BytesOutcome preview = bridge_preview(c.bytes);
    EXPECT_EQ(preview.code, -1);
    EXPECT_TRUE(preview.message.starts_with(c.prefix)) << preview.message;
  }
}

// The sensor data cut short: LibRaw may fill the missing rows or refuse the
// file, but the call ends with a clean code either way.
TEST(RawbridgeInterface, TruncatedDngEndsCleanly) {
  const auto& dng = sample_dng();
  // Cuts at half the file, 100 bytes before the end and a single byte short, so both large and
  // minimal losses are tried.
  for (const size_t keep : {dng.size() / 2, dng.size() - 100, dng.size() - 1}) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> cut(dng.begin(), dng.begin() + static_cast<ptrdiff_t>(keep));
    const DecodeOutcome decoded = bridge_decode(cut);
    // Either result is accepted, but each has its own duty: an image must fill the size it
    // reports, a refusal must carry a message.
    if (decoded.code == 0) {
      EXPECT_EQ(decoded.rgba.size(), size_t{decoded.width} * decoded.height * 4);
    } else {
      EXPECT_EQ(decoded.code, -1);
      EXPECT_FALSE(decoded.message.empty());
    }
  }
}

// Patches the sensor IFD's ImageWidth and ImageLength (tags 256, 257).
std::vector<uint8_t> with_declared_size(std::vector<uint8_t> tiff, uint32_t width,
                                        uint32_t height) {
  // Reads low byte first, so the input must be a little-endian TIFF, as the DNG fixtures passed
  // here are expected to be. u32 joins two such halves, the lower one first.
  auto u16 = [&](size_t at) { return uint32_t(tiff[at] | tiff[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // A TIFF header stores the offset of its first directory at byte 4. Only that directory is
  // patched; links to later ones are not followed.
  const size_t ifd = u32(4);
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    // A directory is a 2-byte entry count followed by 12-byte entries, so entry 2 starts at ifd +
    // 2 + 24.
    const size_t entry = ifd + 2 + size_t{i} * 12;
    const uint32_t tag = u16(entry);
    if (tag != 256 && tag != 257) continue;
    const uint32_t value = tag == 256 ? width : height;
    const uint32_t type = u16(entry + 2);
    // A single SHORT or LONG is stored inside the entry itself, from byte 8, so no offset has to
    // be followed. Both sizes used below fit a SHORT, whose limit is 65535.
    const size_t bytes = type == 3 ? 2 : 4;  // SHORT or LONG
    // Writes the low byte first: 20000 is 0x4E20, stored as 0x20, 0x4E.
    for (size_t k = 0; k < bytes; ++k) tiff[entry + 8 + k] = uint8_t(value >> (8 * k));
  }
  return tiff;
}

TEST(RawbridgeInterface, HugeDeclaredSizesAreRefused) {
  // As RGBA these sides would need 1.6 GB and 14.4 GB; the second no longer fits 32 bits, so a
  // size computed in 32 bits would wrap to a smaller one.
  for (const uint32_t side : {20000u, 60000u}) {
    SCOPED_TRACE(side);
    // The sample is passed by value, so the patch lands in a copy and the shared file stays valid
    // for the other tests.
    const auto bytes = with_declared_size(sample_dng(), side, side);
    const DecodeOutcome decoded = bridge_decode(bytes);
    EXPECT_EQ(decoded.code, -1);
    EXPECT_TRUE(decoded.message.starts_with("unrecognized RAW: ")) << decoded.message;
    EXPECT_EQ(bridge_dimensions(bytes).code, -1);
    EXPECT_EQ(bridge_preview(bytes).code, -1);
  }
}

}  // namespace
}  // namespace vornelic::testing
