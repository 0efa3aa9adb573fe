#pragma once
// A model session of the loaded runtime: built from a file or from memory with
// the shared session settings, it knows its inputs and outputs by position and
// runs with tensors over the caller's memory. A run can be cancelled from
// another thread (RunCancel) or by a pass's cancel flag, which ends a run in
// progress: the runtime checks its terminate flag between operators.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/mlrt/error.h"
#include "core/mlrt/options.h"
#include "core/mlrt/runtime.h"
#include "core/mlrt/tensor.h"
#include "core/util/result.h"

namespace vornelic::mlrt {

// What the session settings of a loader come to: the intra-operator thread
// count, one inter-operator thread, and both spinning entries "1" or "0".
struct SessionSettings {
  int intra_threads = 1;
  int inter_threads = 1;
  std::vector<std::pair<std::string, std::string>> config;
};
SessionSettings session_settings(const InferenceOptions& options);

// Cancels runs from any thread: the run in progress ends at the runtime's next
// check, and every later run with this handle is refused before it starts.
class RunCancel {
 public:
  RunCancel() = default;
  RunCancel(const RunCancel&) = delete;
  RunCancel& operator=(const RunCancel&) = delete;

  void cancel();
  bool cancelled() const;

 private:
  friend class Session;
  // false when already cancelled; the run must not start.
  bool attach(const ort::Api* api, ort::OrtRunOptions* run);
  void detach(ort::OrtRunOptions* run);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  const ort::Api* api_ = nullptr;
  std::vector<ort::OrtRunOptions*> active_;
};

// How a run may be cancelled: a handle, a flag the binding watches while the
// run lasts (a pass's cancel cell), or both.
struct RunControl {
  RunCancel* cancel = nullptr;
  const std::atomic<bool>* cancel_flag = nullptr;
};

class Session {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Session>, Error> from_file(const Runtime& runtime,
                                                                       const std::filesystem::path& model,
                                                                       const InferenceOptions& options);
  [[nodiscard]] static Result<std::shared_ptr<Session>, Error> from_memory(const Runtime& runtime,
                                                                         std::span<const std::byte> model,
                                                                         const InferenceOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<Port>& outputs() const { return outputs_; }
  const Runtime& runtime() const { return *runtime_; }

  // The value of a key of the model's custom metadata, nullopt when absent.
  [[nodiscard]] Result<std::optional<std::string>, Error> metadata(const std::string& key) const;
  // Every key of the custom metadata, in the runtime's order.
  [[nodiscard]] Result<std::vector<std::string>, Error> metadata_keys() const;

  // Runs the model: one tensor per input, in the inputs' order; every output
  // comes back in the outputs' order. Safe to call from several threads.
  [[nodiscard]] Result<std::vector<Tensor>, Error> run(std::span<const TensorView> inputs,
                                                       const RunControl& control = {}) const;

 private:
  Session(const Runtime& runtime, ort::OrtSession* session) : runtime_(&runtime), session_(session) {}
  [[nodiscard]] static Result<std::shared_ptr<Session>, Error> finish(const Runtime& runtime, ort::OrtSession* raw,
                                                                    std::string failure);
  [[nodiscard]] Result<void, Error> describe();
  [[nodiscard]] Result<void, Error> check_inputs(std::span<const TensorView> inputs) const;

  const Runtime* runtime_;
  ort::OrtSession* session_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
  std::vector<const char*> input_names_;
  std::vector<const char*> output_names_;
};

}  // namespace vornelic::mlrt
