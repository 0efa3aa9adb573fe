#include "core/oplog/reader.h"

namespace vornelic::oplog::reader {

DecodedSegment decode_segment(std::string_view bytes) {
  DecodedSegment out;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (line.empty()) continue;
    auto op = UncheckedOp::from_json(line);
    if (op) out.ops.push_back(std::move(*op));
    else ++out.undecodable_lines;
  }
  return out;
}

}  // namespace vornelic::oplog::reader
