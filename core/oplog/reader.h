#pragma once
// Decoding one operation file of another device: one op per line; a line this
// version cannot read is skipped and counted, never half-applied.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/oplog/op.h"

namespace vornelic::oplog::reader {

struct DecodedSegment {
  std::vector<UncheckedOp> ops;         // in line order
  std::uint64_t undecodable_lines = 0;  // non-empty lines that did not read
};

// Splits at every line feed; empty pieces are skipped without counting, and a last
// piece without a line feed is decoded too.
DecodedSegment decode_segment(std::string_view bytes);

}  // namespace vornelic::oplog::reader
