#pragma once
// The error of the face detector and embedder, and of loading them.
#include <string>
#include <utility>

namespace vornelic::faces {

struct ModelError {
  enum class Kind { inference, invalid_input };
  Kind kind = Kind::inference;
  std::string text;

  static ModelError inference(std::string text) { return {Kind::inference, std::move(text)}; }
  static ModelError invalid_input(std::string text) { return {Kind::invalid_input, std::move(text)}; }

  std::string display() const {
    return (kind == Kind::inference ? "inference error: " : "invalid input: ") + text;
  }
  bool operator==(const ModelError&) const = default;
};

}  // namespace vornelic::faces
