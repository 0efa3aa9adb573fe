/*
 * Wraps a recognition model session as a line recogniser and refuses unfit model files at load
 * time. Loading takes the dictionary from the model's own metadata, then checks the declared
 * tensor shapes, the class count and, if a pack is named, the letters in the dictionary. Each
 * later read preprocesses the line, runs the session once and hands the scores to the greedy
 * decoder with that same dictionary.
 */
#include "core/ocr/recognizer.h"

#include <fmt/format.h>

#include "core/mlrt/tensor.h"
#include "core/ocr/ctc.h"

namespace vornelic::ocr::rec {
namespace {

// Letters of the three scripts in a dictionary, counted by code point.
struct ScriptCounts {
  std::size_t latin = 0, cyrillic = 0, cjk = 0;
};

ScriptCounts count_scripts(const std::vector<std::string>& dictionary) {
  ScriptCounts n;
  for (const std::string& entry : dictionary) {
    for (std::size_t i = 0; i < entry.size();) {
      const auto b = static_cast<unsigned char>(entry[i]);
      // The high bits of the lead byte give the UTF-8 length: 110 means two bytes, 1110 three,
      // 11110 four. Anything else advances by one byte, so the loop keeps moving.
      const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
      // Masks the length bits off the lead byte. For the bytes D0 B1, D0 & 1F is 10 hex; shifted
      // by 6 and joined with 31 it gives 431, counted as Cyrillic.
      char32_t cp = len == 1 ? b : b & (0x3f >> (len - 1));
      for (std::size_t k = 1; k < len && i + k < entry.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(entry[i + k]) & 0x3f);
      i += len;
      // D7 and F7 are the multiplication and division signs, which sit among the Latin letters.
      if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7))
        ++n.latin;
      else if (cp >= 0x400 && cp <= 0x4FF)
        ++n.cyrillic;
      else if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF))
        ++n.cjk;
    }
  }
  return n;
}

// A script counts from this many letters on: a stray sign in a dictionary
// does not make it another script's.
constexpr std::size_t kScriptLetters = 10;

}  // namespace

std::optional<std::string> script_mismatch(const std::vector<std::string>& dictionary, OcrPack pack) {
  const ScriptCounts n = count_scripts(dictionary);
  const bool latin = n.latin >= kScriptLetters, cyrillic = n.cyrillic >= kScriptLetters, cjk = n.cjk >= kScriptLetters;
  // A foreign script is tested first, so the message names what was found. The CJK pack accepts
  // Latin and Cyrillic letters beside its own, and the Cyrillic pack accepts Latin ones.
  switch (pack) {
    case OcrPack::latin:
      if (cjk) return "its dictionary holds CJK characters";
      if (cyrillic) return "its dictionary holds Cyrillic letters";
      if (!latin) return "its dictionary holds no Latin letters";
      return std::nullopt;
    case OcrPack::cjk:
      if (!cjk) return "its dictionary holds no CJK characters";
      return std::nullopt;
    case OcrPack::cyrillic:
      if (cjk) return "its dictionary holds CJK characters";
      if (!cyrillic) return "its dictionary holds no Cyrillic letters";
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<LineReading>, OcrError> CtcTextRecognizer::recognize(const util::RgbaImage& line) const {
  const LineInput in = preprocess(line);
  auto out = engine::run_single_output(*session_, in.values, {1, 3, kLineHeight, in.tensor_width});
  if (!out) return fail(OcrError::recognition(out.error()));
  if (out->shape.size() != 3)
    return fail(OcrError::recognition(
        fmt::format("recognizer output has shape {}, expected [1, steps, classes]", mlrt::shape_text(out->shape))));
  // A negative dimension becomes 0; cast straight to unsigned, -1 would turn into a huge count.
  const auto steps = static_cast<std::uint64_t>(std::max<std::int64_t>(out->shape[1], 0));
  const auto classes = static_cast<std::uint64_t>(std::max<std::int64_t>(out->shape[2], 0));
  auto reading = ctc::greedy_decode(out->values, steps, classes, dictionary_);
  if (!reading) return fail(OcrError::recognition(reading.error()));
  return std::move(*reading);
}

Result<std::unique_ptr<CtcTextRecognizer>, OcrError> load_recognizer(const model_download::ModelSet& set,
                                                                     const std::filesystem::path& path,
                                                                     const mlrt::InferenceOptions& options,
                                                                     std::optional<OcrPack> pack) {
  auto session = VORNELIC_TRY(engine::build_session(set, path, options));
  auto character = session->session().metadata("character");
  // A failed lookup and an absent key are separate cases, each with its own message.
  if (!character) return fail(OcrError::model_load(fmt::format("{}: {}", path.string(), character.error().display())));
  if (!*character)
    return fail(OcrError::model_load(fmt::format("{} carries no `character` dictionary in its metadata", path.string())));
  std::vector<std::string> dictionary = dictionary_from_metadata(**character);

  const auto& inputs = session->session().inputs();
  const auto& outputs = session->session().outputs();
  // A negative declared dimension is one the model leaves open, so it matches any wanted value.
  const auto open_or = [](const std::vector<std::int64_t>& shape, std::size_t i, std::int64_t v) {
    return shape[i] == v || shape[i] < 0;
  };
  // The rank test must come before open_or indexes the shape. [-1, 3, 48, -1] fits; [1, 3, 32, -1]
  // does not, as 32 is neither 48 nor open. Batch size and width are not compared.
  const bool fits = inputs.size() == 1 && !outputs.empty() && inputs[0].type == mlrt::ElementType::f32 &&
                    inputs[0].shape.size() == 4 && open_or(inputs[0].shape, 1, 3) &&
                    open_or(inputs[0].shape, 2, kLineHeight) && outputs[0].type == mlrt::ElementType::f32 &&
                    outputs[0].shape.size() == 3;
  if (!fits) {
    // Either list may be empty here, and ports[0] would then be out of bounds.
    const auto shape_of = [](const std::vector<mlrt::Port>& ports) {
      return ports.empty() ? std::string("nothing") : mlrt::shape_text(ports[0].shape);
    };
    return fail(OcrError::model_load(fmt::format(
        "{} is not a text recogniser: it takes {} and gives {}, a recogniser takes [1, 3, 48, width] and gives "
        "[1, steps, classes]",
        path.string(), shape_of(inputs), shape_of(outputs))));
  }
  // A declared class count must be the dictionary's; an open one is checked at each run.
  const std::int64_t classes = outputs[0].shape[2];
  // The dictionary includes the blank and the space: 95 metadata lines make 97 entries, so a model
  // declaring 97 classes passes and one declaring 95 is refused.
  if (classes >= 0 && static_cast<std::uint64_t>(classes) != dictionary.size())
    return fail(OcrError::model_load(fmt::format("{} does not fit its dictionary: it emits {} classes, the dictionary has {}",
                                                 path.string(), classes, dictionary.size())));
  // Without a pack only this script test is skipped; the shape and class checks above have already
  // applied.
  if (pack) {
    if (auto why = script_mismatch(dictionary, *pack))
      return fail(OcrError::model_load(fmt::format("{} is not the {} recogniser: {}", path.string(),
                                                   model_catalogue::pack_name(*pack), *why)));
  }
  return std::make_unique<CtcTextRecognizer>(std::move(dictionary), std::move(session));
}

}  // namespace vornelic::ocr::rec
