#pragma once
// Greedy CTC decoding of a recogniser's output: the best class of each step,
// repeats collapsed unless a blank (class 0) separates them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace vornelic::ocr {

// One recogniser's reading of a line; confidence is the mean of the winning
// class values of the emitted steps.
struct LineReading {
  std::string text;
  float confidence = 0;
  bool operator==(const LineReading&) const = default;
};

}  // namespace vornelic::ocr

namespace vornelic::ocr::ctc {

// Values are steps rows of classes values. Nothing when no step emits; a
// message when the sizes do not agree with each other or the dictionary.
[[nodiscard]] Result<std::optional<LineReading>, std::string> greedy_decode(std::span<const float> values,
                                                                            std::uint64_t steps,
                                                                            std::uint64_t classes,
                                                                            const std::vector<std::string>& dictionary);

}  // namespace vornelic::ocr::ctc
