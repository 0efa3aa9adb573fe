#pragma once
// The binding's one error type. Callers decide by the kind (is the runtime there
// at all? was the run cancelled?), never by comparing texts; the message is what
// the user is shown.
#include <string>

namespace vornelic::mlrt {

enum class ErrorKind {
  runtime_not_found,     // no library at any candidate
  runtime_not_loadable,  // a file is there but is no usable runtime (not a library, no entry point, too old)
  model_load_failed,     // the model file is missing, truncated or not a model the runtime takes
  bad_input,             // the caller's tensors do not fit the model's inputs
  run_failed,            // the runtime reported a failure while running
  cancelled,             // the run was cancelled before or while it ran
  bad_output,            // an output is missing, of another type or size, or not finite
};

struct Error {
  ErrorKind kind;
  std::string message;

  // The runtime itself is missing or unusable: the fix is installing it, not
  // trying the operation again.
  bool is_runtime_failure() const {
    return kind == ErrorKind::runtime_not_found || kind == ErrorKind::runtime_not_loadable;
  }
  const std::string& display() const { return message; }
};

inline Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

}  // namespace vornelic::mlrt
