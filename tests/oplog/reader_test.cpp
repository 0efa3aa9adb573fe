/*
 * Decodes one hand-built segment mixing good and bad lines, then checks both the bad-line count
 * and the operations that survive, in their order.
 */
#include "core/oplog/reader.h"

#include <gtest/gtest.h>

namespace vornelic::oplog {
namespace {

TEST(Reader, BadLinesAreCountedAndTheRestOfTheSegmentIsKept) {
  const Uuid dev = Uuid::new_v4();
  // `value` is pasted in as raw JSON, so a string must bring its own quotes, as "five" does.
  auto line = [&](std::uint64_t wall, std::string_view field, std::string_view value) {
    return R"({"hlc":{"wall_ms":)" + std::to_string(wall) + R"(,"counter":0,"device":")" + dev.to_string() +
           R"("},"entity":"asset:)" + std::string(64, 'a') + R"(","field":")" + std::string(field) +
           R"(","value":)" + std::string(value) + "}";
  };
  std::string segment = line(1, "favorite", "true") + "\n" +  //
                        line(2, "sparkle", "true") + "\n" +   // a field a later version added
                        line(3, "rating", "\"five\"") + "\n" +  // wrong value type
                        "\n" +                                  // empty: not counted
                        "{\"hlc\":\xff}\n" +                    // not UTF-8
                        line(4, "rating", "4");                 // no final line feed
  auto d = reader::decode_segment(segment);
  EXPECT_EQ(d.undecodable_lines, 3u);
  ASSERT_EQ(d.ops.size(), 2u);
  EXPECT_EQ(d.ops[0].hlc.wall_ms, 1u);
  EXPECT_EQ(d.ops[1].value, OpValue::rating(4u));
  EXPECT_EQ(reader::decode_segment("\n\n").undecodable_lines, 0u);
}

}  // namespace
}  // namespace vornelic::oplog
