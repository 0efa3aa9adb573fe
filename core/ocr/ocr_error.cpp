/*
 * Joins the fixed prefix of the stage that failed, detection, recognition or model loading, to the
 * error's message.
 */
#include "core/ocr/ocr_error.h"

namespace vornelic::ocr {

std::string OcrError::display() const {
  switch (kind_) {
    case Kind::Detection: return "text detection failed: " + message_;
    case Kind::Recognition: return "text recognition failed: " + message_;
    case Kind::ModelLoad: return "could not load the OCR model: " + message_;
  }
  return message_;
}

}  // namespace vornelic::ocr
