#pragma once
// DecodeError: the still decoders' error; ImageError: a failure of one of the
// image codec libraries, carrying that library's own text.
#include <string>

#include "core/util/io_error.h"

namespace vornelic::thumb_cache {

struct ImageError {
  std::string text;
};

class DecodeError {
 public:
  enum class Kind { Unavailable, Failed, Image, Io };

  static DecodeError unavailable(std::string text) { return DecodeError(Kind::Unavailable, std::move(text)); }
  static DecodeError failed(std::string text) { return DecodeError(Kind::Failed, std::move(text)); }
  static DecodeError image(ImageError error) { return DecodeError(Kind::Image, std::move(error.text)); }
  static DecodeError io(const IoError& error) { return DecodeError(Kind::Io, error.display()); }

  Kind kind() const { return kind_; }
  // The payload text, without the variant's prefix.
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  DecodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace vornelic::thumb_cache
