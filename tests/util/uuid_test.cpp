/*
 * Checks how Uuid reads, prints and generates identifiers. The accepted spellings must all print
 * as one lowercase hyphenated text, and is_canonical_text must be true for exactly the texts that
 * come through parse and to_string unchanged.
 */
#include "core/util/uuid.h"

#include <gtest/gtest.h>

namespace vornelic {
namespace {

TEST(Uuid, ParsesTheFourTextForms) {
  const char* expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), expected) << f;
  }
}

TEST(Uuid, RefusesMalformedText) {
  // Each entry is one step away from an accepted form: a digit short, a wrong separator, a non-hex
  // digit, an unclosed brace, a misspelt prefix.
  const char* bad[] = {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                       "g7e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                       "urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* b : bad) EXPECT_FALSE(Uuid::parse(b)) << b;
}

// A text kept as it is must be exactly what parsing and printing it would give.
TEST(Uuid, CanonicalTextIsWhatParseAndPrintGive) {
  // In ASCII, / and : sit just outside 0 to 9, and ` and g just outside a to f, so a range check
  // that is off by one shows up here. The final \xe8 is negative where char is signed.
  const char* texts[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10b1-426f-9247-bb680e5fe0c8",
                         "67e5504410b1426f9247bb680e5fe0c8",     "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                         "67e55044-10b1-426f-9247_bb680e5fe0c8", "67e5504-410b1-426f-9247-bb680e5fe0c8",
                         "00000000-0000-0000-0000-000000000000", "",
                         // the characters beside the hex ranges, in each group
                         "/7e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-:0b1-426f-9247-bb680e5fe0c8",
                         "67e55044-10b1-`26f-9247-bb680e5fe0c8", "67e55044-10b1-426f-g247-bb680e5fe0c8",
                         "67e55044-10b1-426f-9247-bb680e5fe0c\xe8"};
  for (const char* t : texts) {
    const auto parsed = Uuid::parse(t);
    // Text that doesn't parse must be non-canonical too. An uppercase E parses but prints as e, so
    // that text is valid and still not canonical.
    EXPECT_EQ(Uuid::is_canonical_text(t), parsed && parsed->to_string() == t) << t;
  }
  EXPECT_TRUE(Uuid::is_canonical_text(Uuid::new_v4().to_string()));
}

TEST(Uuid, NewV4IsRandomVersion4) {
  auto a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4u);
  // The mask keeps the top two bits, which must read 10; the other six are free to vary.
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
}

}  // namespace
}  // namespace vornelic
