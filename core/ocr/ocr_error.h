#pragma once
// OcrError: the text recogniser's error. Its display text is the stage's prefix
// and the message.
#include <string>
#include <utility>

namespace vornelic::ocr {

class OcrError {
 public:
  enum class Kind { Detection, Recognition, ModelLoad };

  static OcrError detection(std::string message) { return OcrError(Kind::Detection, std::move(message)); }
  static OcrError recognition(std::string message) { return OcrError(Kind::Recognition, std::move(message)); }
  static OcrError model_load(std::string message) { return OcrError(Kind::ModelLoad, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "text detection failed: …", "text recognition failed: …" or
  // "could not load the OCR model: …".
  std::string display() const;

  bool operator==(const OcrError&) const = default;

 private:
  OcrError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace vornelic::ocr
