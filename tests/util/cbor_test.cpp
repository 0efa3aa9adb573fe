/*
 * Pins down the bytes the CBOR Writer produces and the input the Reader turns away. Writer output
 * is compared as hex text, while malformed items are mostly spelled in hex and turned into bytes
 * by unhex. The later tests encode with Writer and decode with Reader, to check float widths and
 * integer limits.
 */
#include "core/util/cbor.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelic::cbor {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char shifted right would index before the start of the digit
  // table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Hex digits to bytes; spaces are ignored.
std::string unhex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  std::string out;
  // Digits are taken in pairs, and a lone digit at the end is dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Cbor, WriterTakesShortestHeadsAndKeepsFloatWidths) {
  struct Case {
    void (*write)(Writer&);
    const char* hex;
  };
  // Up to 23 the value sits in the initial byte, so 23 is 17; 24 needs a byte of its own and
  // becomes 18 18. The array head 99 is 80 for the type plus 19 for a two-byte length. The double
  // 1.0 keeps eight bytes although four would hold it.
  const Case cases[] = {
      {[](Writer& w) { w.uint(23); }, "17"},
      {[](Writer& w) { w.uint(24); }, "1818"},
      {[](Writer& w) { w.uint(255); }, "18ff"},
      {[](Writer& w) { w.uint(256); }, "190100"},
      {[](Writer& w) { w.uint(65536); }, "1a00010000"},
      {[](Writer& w) { w.uint(4294967296ull); }, "1b0000000100000000"},
      {[](Writer& w) { w.array(512); }, "990200"},
      {[](Writer& w) { w.f64(0.5); }, "fb3fe0000000000000"},
      {[](Writer& w) { w.f64(1.0); }, "fb3ff0000000000000"},
      {[](Writer& w) { w.f32(1.0f); }, "fa3f800000"},
      {[](Writer& w) { w.text("ab"); }, "626162"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(hex(w.take()), c.hex);
  }
  Writer w;
  w.bytes(std::string(16, '\x01'));
  EXPECT_EQ(hex(w.take()), "50" + std::string("01010101010101010101010101010101"));
}

TEST(Cbor, ReaderRefusesHostileInputs) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated head", unhex("19 01")},
      {"text longer than the data", unhex("7a ffffffff") + "abc"},
      {"huge declared array", unhex("9b ffffffffffffffff")},
      {"huge declared map", unhex("bb 7fffffffffffffff")},
      {"indefinite array", unhex("9f ff")},
      {"reserved initial byte", unhex("1c")},
      {"longer head than needed", unhex("18 05")},
      {"invalid utf-8 text", unhex("62 c328")},
  };
  for (const auto& c : cases) {
    const std::string& b = c.bytes;
    Reader r(b);
    EXPECT_FALSE(r.skip(0).has_value()) << c.name;
    Reader t(b);
    EXPECT_FALSE(t.text().has_value()) << c.name;
  }
}

TEST(Cbor, SkipGivesUpOnDeepNesting) {
  std::string deep(100000, static_cast<char>(0x81));  // arrays of one, nested
  deep += '\x00';
  Reader r(deep);
  auto skipped = r.skip(0);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message, "items nested too deeply");

  // With the integer inside them, these arrays make a nest of kMaxDepth items, which is still
  // accepted.
  std::string shallow(kMaxDepth - 1, static_cast<char>(0x81));
  shallow += '\x00';
  Reader s(shallow);
  EXPECT_TRUE(s.skip(0).has_value());
  EXPECT_TRUE(s.at_end());
}

TEST(Cbor, FloatReadersTakeOnlyTheirWidth) {
  Writer w;
  w.f32(0.5f);
  w.f64(0.5);
  const std::string b = w.take();
  Reader r(b);
  EXPECT_FALSE(r.f64().has_value());
  Reader r2(b);
  EXPECT_EQ(*r2.f32(), 0.5f);
  // A refused read must not move the reader: the f64 on the next line still has to find its item.
  EXPECT_FALSE(r2.f32().has_value());
  EXPECT_EQ(*r2.f64(), 0.5);
}

TEST(Cbor, UnsignedIntegerBoundedByArgumentBytes) {
  Writer w;
  w.uint(4294967296ull);
  const std::string b = w.take();
  Reader r(b);
  // 4294967296 is 2^32 and needs an eight-byte argument, so a limit of four refuses it.
  EXPECT_FALSE(r.uint(4).has_value());
  Reader r2(b);
  EXPECT_EQ(*r2.uint(8), 4294967296ull);
}

}  // namespace
}  // namespace vornelic::cbor
