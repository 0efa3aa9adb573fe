/*
 * Turns a recogniser's matrix of class values into text in one forward pass. The size checks come
 * first because the loop reads rows by raw pointer; after that each step needs only its own winner
 * and the one before it.
 */
#include "core/ocr/ctc.h"

#include <limits>

#include <fmt/format.h>

namespace vornelic::ocr::ctc {

Result<std::optional<LineReading>, std::string> greedy_decode(std::span<const float> values, std::uint64_t steps,
                                                              std::uint64_t classes,
                                                              const std::vector<std::string>& dictionary) {
  if (classes != dictionary.size())
    return fail(fmt::format("recognizer emits {} classes but the dictionary has {}", classes, dictionary.size()));
  // Compared by division so that a product past 64 bits cannot pass.
  if (classes == 0 ? values.size() != 0 : (values.size() % classes != 0 || values.size() / classes != steps))
    return fail(fmt::format("recognizer output has {} values, expected {} \u00d7 {}", values.size(), steps, classes));
  LineReading reading;
  float sum = 0;
  std::uint64_t emitted = 0;
  std::optional<std::size_t> previous;
  for (std::uint64_t t = 0; t < steps; ++t) {
    const float* row = values.data() + t * classes;
    std::size_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (std::size_t c = 0; c < classes; ++c) {
      // Strictly greater, so a tie goes to the lower class and a NaN never wins.
      if (row[c] > best_value) {
        best_value = row[c];
        best = c;
        any = true;
      }
    }
    // A row of nothing but NaN has no winner; it reads as a blank.
    if (!any) best_value = 0;
    // Winners 5 5 0 5 emit entry 5 twice: the second repeats the first, the last follows a blank.
    // The empty previous of the first step differs from every class.
    if (best != 0 && previous != best) {
      reading.text += dictionary[best];
      sum += best_value;
      ++emitted;
    }
    previous = best;
  }
  if (emitted == 0) return std::optional<LineReading>{};
  reading.confidence = sum / static_cast<float>(emitted);
  return std::optional<LineReading>{std::move(reading)};
}

}  // namespace vornelic::ocr::ctc
