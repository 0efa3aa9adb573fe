/*
 * Builds ONNX Runtime sessions from a file or a memory buffer and runs them on tensors over the
 * caller's memory. Both factories share build_options for the settings and finish for the outcome,
 * and describe then caches the names, types and shapes of the ports. A run checks its inputs
 * against that cache, wraps them as runtime values, and passes the outputs on as Tensor objects. A
 * cancellable run registers its run options with a RunCancel, and FlagWatch turns a set atomic
 * flag into a call of RunCancel::cancel. A status from the runtime has to be released once, which
 * take_message does while reading its text.
 */
#include "core/mlrt/session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "core/mlrt/ort_api.h"

namespace vornelic::mlrt {
namespace {

using ort::OrtStatus;

// Runs whose cancel flag is watched. One thread, started on first use, polls the
// flags while at least one such run lasts and sleeps otherwise. The flag is a
// plain atomic that its owner only sets, so polling is the one way to notice it;
// 5 ms is far below one model run.
class FlagWatch {
 public:
  static FlagWatch& get() {
    // Never destroyed: a detached thread uses it until the process ends.
    alignas(FlagWatch) static unsigned char storage[sizeof(FlagWatch)];
    static FlagWatch* watch = ::new (storage) FlagWatch();
    return *watch;
  }

  void add(const std::atomic<bool>* flag, RunCancel* cancel) {
    // mutex_ is still held when the thread starts, so loop blocks on its first lock until this
    // call returns and then finds the new entry.
    std::lock_guard lock(mutex_);
    entries_.emplace_back(flag, cancel);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    wake_.notify_one();
  }

  // After this returns the watcher no longer touches the handle.
  void remove(const std::atomic<bool>* flag, RunCancel* cancel) {
    // loop holds mutex_ for a whole pass over the entries, so getting the lock here means that no
    // pass is under way with this pointer.
    std::lock_guard lock(mutex_);
    // Two runs may share the same flag and handle and so have two equal entries. One is erased per
    // call, which keeps the other run watched.
    auto it = std::find(entries_.begin(), entries_.end(), std::pair{flag, cancel});
    if (it != entries_.end()) entries_.erase(it);
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !entries_.empty(); });
      // cancel() takes the handle's own mutex while mutex_ is held. The lock order is therefore
      // watcher first, handle second, and RunCancel must not call into FlagWatch under its lock.
      for (auto& [flag, cancel] : entries_) {
        // The cancelled() test keeps a flag that stays set from terminating the same runs again on
        // every pass.
        if (flag->load(std::memory_order_acquire) && !cancel->cancelled()) cancel->cancel();
      }
      // The wait gives up mutex_, which is when add and remove get their turn. A notification from
      // add or a spurious wake-up just makes the next pass come early.
      wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<const std::atomic<bool>*, RunCancel*>> entries_;
  bool started_ = false;
};

// The release function comes from the loaded library's table, so the deleter carries a pointer to
// that table, which must outlive the object it frees.
struct OptionsRelease {
  const ort::Api* api;
  void operator()(ort::OrtSessionOptions* o) const { api->ReleaseSessionOptions(o); }
};
using OptionsPtr = std::unique_ptr<ort::OrtSessionOptions, OptionsRelease>;

// The session builder configured with the shared settings; the first failing
// step ends it with the runtime's message.
Result<OptionsPtr, Error> build_options(const Runtime& rt, const InferenceOptions& options) {
  const ort::Api& api = rt.api();
  auto failed = [&](OrtStatus* status) {
    return fail(make_error(ErrorKind::model_load_failed, runtime_load_error(rt.take_message(status))));
  };
  ort::OrtSessionOptions* raw = nullptr;
  if (auto* status = api.CreateSessionOptions(&raw)) return failed(status);
  // Owned from here on, so a setting that fails below frees the options on return.
  OptionsPtr opts(raw, OptionsRelease{&api});
  const SessionSettings settings = session_settings(options);
  if (auto* status = api.SetIntraOpNumThreads(opts.get(), settings.intra_threads)) return failed(status);
  if (auto* status = api.SetInterOpNumThreads(opts.get(), settings.inter_threads)) return failed(status);
  for (const auto& [key, value] : settings.config) {
    if (auto* status = api.AddSessionConfigEntry(opts.get(), key.c_str(), value.c_str())) return failed(status);
  }
  return opts;
}

// Copies a string the runtime allocated and frees it.
std::string take_string(const Runtime& rt, char* text) {
  std::string copy = text ? text : "";
  if (text) {
    // A failed free does not spoil the copy already made. take_message is called just to release
    // the status.
    if (auto* status = rt.api().AllocatorFree(rt.allocator(), text)) (void)rt.take_message(status);
  }
  return copy;
}

struct ValueRelease {
  const ort::Api* api;
  void operator()(ort::OrtValue* v) const { api->ReleaseValue(v); }
};
using ValuePtr = std::unique_ptr<ort::OrtValue, ValueRelease>;

struct RunOptionsRelease {
  const ort::Api* api;
  void operator()(ort::OrtRunOptions* r) const { api->ReleaseRunOptions(r); }
};

}  // namespace

SessionSettings session_settings(const InferenceOptions& options) {
  SessionSettings s;
  // Clamped before narrowing, as a count above INT_MAX could turn negative in the cast. A count of
  // 8 stays 8, and 0 is passed on as 0.
  s.intra_threads = static_cast<int>(std::min<std::size_t>(options.intra_threads, INT_MAX));
  s.inter_threads = 1;
  const std::string spin = options.allow_spinning ? "1" : "0";
  s.config = {{"session.intra_op.allow_spinning", spin}, {"session.inter_op.allow_spinning", spin}};
  return s;
}

void RunCancel::cancel() {
  std::lock_guard lock(mutex_);
  // Set under the same lock that attach takes, so no run slips between: it is either already in
  // active_ and terminated below, or it attaches later and is refused. The mark is not reset, so a
  // handle serves for one cancellation.
  cancelled_ = true;
  for (auto* run : active_) {
    // A status from this call is released unread, so one run that can't be told to stop does not
    // keep the others from being told.
    if (auto* status = api_->RunOptionsSetTerminate(run)) api_->ReleaseStatus(status);
  }
}

bool RunCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool RunCancel::attach(const ort::Api* api, ort::OrtRunOptions* run) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  // There is one table pointer for all active runs, so runs that share a handle must come from the
  // same runtime. It is set before the run is listed, so cancel() does not meet a null api_.
  api_ = api;
  active_.push_back(run);
  return true;
}

void RunCancel::detach(ort::OrtRunOptions* run) {
  std::lock_guard lock(mutex_);
  // Must happen before the run options are released, because cancel() calls into the runtime with
  // the pointers listed here.
  std::erase(active_, run);
}

Session::~Session() {
  // The runtime is borrowed, not owned, so it must still be alive when its last session goes.
  if (session_) runtime_->api().ReleaseSession(session_);
}

Result<std::shared_ptr<Session>, Error> Session::from_file(const Runtime& rt, const std::filesystem::path& model,
                                                           const InferenceOptions& options) {
  auto opts = VORNELIC_TRY(build_options(rt, options));
  ort::OrtSession* raw = nullptr;
  auto* status = rt.api().CreateSession(rt.env(), model.c_str(), opts.get(), &raw);
  std::string failure = status ? rt.take_message(status) : std::string();
  return finish(rt, raw, std::move(failure));
}

Result<std::shared_ptr<Session>, Error> Session::from_memory(const Runtime& rt, std::span<const std::byte> model,
                                                             const InferenceOptions& options) {
  auto opts = VORNELIC_TRY(build_options(rt, options));
  ort::OrtSession* raw = nullptr;
  auto* status = rt.api().CreateSessionFromArray(rt.env(), model.data(), model.size(), opts.get(), &raw);
  std::string failure = status ? rt.take_message(status) : std::string();
  return finish(rt, raw, std::move(failure));
}

Result<std::shared_ptr<Session>, Error> Session::finish(const Runtime& rt, ort::OrtSession* raw, std::string failure) {
  // Both are tested because a status can carry an empty text: failure is then empty, but the null
  // session still ends in an error.
  if (!failure.empty() || !raw) {
    if (raw) rt.api().ReleaseSession(raw);
    if (failure.empty()) failure = "the runtime gave no session";
    return fail(make_error(ErrorKind::model_load_failed, runtime_load_error(std::move(failure))));
  }
  // The session owns raw from here, so a failure in describe releases it when the pointer is
  // dropped.
  std::shared_ptr<Session> session(new Session(rt, raw));
  VORNELIC_TRY_VOID(session->describe());
  return session;
}

Result<void, Error> Session::describe() {
  const ort::Api& api = runtime_->api();
  auto failed = [&](OrtStatus* status) {
    return fail(make_error(ErrorKind::model_load_failed,
                           fmt::format("the model's inputs and outputs could not be read: {}", runtime_->take_message(status))));
  };
  // One body serves both directions; the flag picks the input or the output call at each step.
  auto ports = [&](bool inputs, std::vector<Port>& out) -> Result<void, Error> {
    std::size_t count = 0;
    if (auto* s = inputs ? api.SessionGetInputCount(session_, &count) : api.SessionGetOutputCount(session_, &count)) {
      return failed(s);
    }
    for (std::size_t i = 0; i < count; ++i) {
      Port port;
      char* name = nullptr;
      if (auto* s = inputs ? api.SessionGetInputName(session_, i, runtime_->allocator(), &name)
                           : api.SessionGetOutputName(session_, i, runtime_->allocator(), &name)) {
        return failed(s);
      }
      // Taken over before the next call that can fail, so an early return does not leak the
      // runtime's string.
      port.name = take_string(*runtime_, name);
      ort::OrtTypeInfo* info = nullptr;
      if (auto* s = inputs ? api.SessionGetInputTypeInfo(session_, i, &info)
                           : api.SessionGetOutputTypeInfo(session_, i, &info)) {
        return failed(s);
      }
      ort::ONNXType kind = ort::kTypeUnknown;
      // From here to the release of info, each step runs only while s is null. A failure thus
      // falls through to the one release instead of returning past it. A port that is not a tensor
      // skips the steps as well and keeps rank 0 and an empty shape.
      OrtStatus* s = api.GetOnnxTypeFromTypeInfo(info, &kind);
      port.is_tensor = !s && kind == ort::kTypeTensor;
      const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
      if (!s && port.is_tensor) s = api.CastTypeInfoToTensorInfo(info, &tensor);
      ort::ONNXTensorElementDataType type{};
      if (!s && tensor) s = api.GetTensorElementType(tensor, &type);
      std::size_t rank = 0;
      if (!s && tensor) s = api.GetDimensionsCount(tensor, &rank);
      port.shape.resize(rank);
      if (!s && tensor && rank) s = api.GetDimensions(tensor, port.shape.data(), rank);
      // tensor is a view into info, so its type and dimensions have to be read before this point.
      api.ReleaseTypeInfo(info);
      if (s) return failed(s);
      port.type = static_cast<ElementType>(type);
      out.push_back(std::move(port));
    }
    return {};
  };
  VORNELIC_TRY_VOID(ports(true, inputs_));
  VORNELIC_TRY_VOID(ports(false, outputs_));
  // These pointers borrow from the port names, so they are collected after both vectors are
  // complete; a growing vector moves its strings and could leave them dangling. The ports must not
  // change afterwards.
  for (const auto& p : inputs_) input_names_.push_back(p.name.c_str());
  for (const auto& p : outputs_) output_names_.push_back(p.name.c_str());
  return {};
}

namespace {

// Reads the model's metadata through `read` (-> the status of its one call).
template <typename Read>
Result<void, Error> read_metadata(const Runtime& rt, const ort::OrtSession* session, Read read) {
  ort::OrtModelMetadata* meta = nullptr;
  OrtStatus* status = rt.api().SessionGetModelMetadata(session, &meta);
  if (!status) {
    status = read(meta);
    // The metadata object is released whether or not read succeeded, so read must not keep
    // pointers into it. Both callers receive memory from the allocator instead.
    rt.api().ReleaseModelMetadata(meta);
  }
  if (status) {
    return fail(make_error(ErrorKind::model_load_failed,
                           fmt::format("the model's metadata could not be read: {}", rt.take_message(status))));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>, Error> Session::metadata(const std::string& key) const {
  char* value = nullptr;
  VORNELIC_TRY_VOID(read_metadata(*runtime_, session_, [&](ort::OrtModelMetadata* meta) {
    return runtime_->api().ModelMetadataLookupCustomMetadataMap(meta, runtime_->allocator(), key.c_str(), &value);
  }));
  // A key that is absent leaves value null without an error, while a key with an empty value gives
  // an optional that holds "".
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(take_string(*runtime_, value));
}

Result<std::vector<std::string>, Error> Session::metadata_keys() const {
  char** keys = nullptr;
  std::int64_t count = 0;
  VORNELIC_TRY_VOID(read_metadata(*runtime_, session_, [&](ort::OrtModelMetadata* meta) {
    return runtime_->api().ModelMetadataGetCustomMetadataMapKeys(meta, runtime_->allocator(), &keys, &count);
  }));
  std::vector<std::string> out;
  // Each string is a separate allocation freed by take_string, so two keys mean three frees with
  // the array. The test of keys covers a model without custom metadata.
  for (std::int64_t i = 0; keys && i < count; ++i) out.push_back(take_string(*runtime_, keys[i]));
  // The array itself is the allocator's too.
  if (keys) {
    if (auto* status = runtime_->api().AllocatorFree(runtime_->allocator(), keys)) (void)runtime_->take_message(status);
  }
  return out;
}

Result<void, Error> Session::check_inputs(std::span<const TensorView> inputs) const {
  auto bad = [](std::string text) { return fail(make_error(ErrorKind::bad_input, std::move(text))); };
  if (inputs.size() != inputs_.size()) {
    return bad(fmt::format("the model takes {} inputs, {} were given", inputs_.size(), inputs.size()));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& in = inputs[i];
    const Port& port = inputs_[i];
    if (port.is_tensor && in.type != port.type) {
      return bad(fmt::format("input {} (`{}`) takes {}, {} was given", i, port.name, element_type_name(port.type),
                             element_type_name(in.type)));
    }
    // A rank mismatch makes fits false at once, and the loop then never indexes past port.shape. A
    // negative port dimension accepts any positive size: for {-1, 3, 224}, the input {2, 3, 224}
    // fits, {2, 4, 224} does not, and {0, 3, 224} is refused for its zero.
    bool fits = port.shape.size() == in.shape.size();
    for (std::size_t d = 0; fits && d < in.shape.size(); ++d) {
      fits = in.shape[d] > 0 && (port.shape[d] < 0 || port.shape[d] == in.shape[d]);
    }
    if (!fits) {
      return bad(fmt::format("input {} (`{}`) takes shape {}, {} was given", i, port.name, shape_text(port.shape),
                             shape_text(in.shape)));
    }
    const std::size_t size = element_size(in.type);
    // The runtime will read the caller's buffer directly, so its length must match exactly: shape
    // {2, 3} with 4-byte elements needs 24 bytes. The shape check above has already ruled out zero
    // and negative dimensions in the product.
    if (size == 0 || !in.data || element_count(in.shape) * size != in.bytes) {
      return bad(fmt::format("input {} (`{}`) of shape {} needs {} bytes, {} were given", i, port.name,
                             shape_text(in.shape), element_count(in.shape) * size, in.bytes));
    }
  }
  return {};
}

Result<std::vector<Tensor>, Error> Session::run(std::span<const TensorView> inputs, const RunControl& control) const {
  const ort::Api& api = runtime_->api();
  VORNELIC_TRY_VOID(check_inputs(inputs));
  auto cancelled = [] { return fail(make_error(ErrorKind::cancelled, "the model run was cancelled")); };
  // A flag that is already set ends the call before any runtime value is made.
  if (control.cancel_flag && control.cancel_flag->load(std::memory_order_acquire)) return cancelled();

  std::vector<ValuePtr> values;
  std::vector<const ort::OrtValue*> value_ptrs;
  values.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& in = inputs[i];
    ort::OrtValue* value = nullptr;
    // The runtime only reads inputs; its signature is not const.
    if (auto* s = api.CreateTensorWithDataAsOrtValue(runtime_->cpu_memory(), const_cast<void*>(in.data), in.bytes,
                                                     in.shape.data(), in.shape.size(),
                                                     static_cast<ort::ONNXTensorElementDataType>(in.type), &value)) {
      return fail(make_error(ErrorKind::bad_input, fmt::format("input {} (`{}`) could not be made: {}", i,
                                                               inputs_[i].name, runtime_->take_message(s))));
    }
    // values owns and releases the objects, while value_ptrs is the plain pointer array that the
    // runtime call takes.
    values.emplace_back(value, ValueRelease{&api});
    value_ptrs.push_back(value);
  }

  // Run options only when the run can be cancelled.
  RunCancel local;
  // The caller's handle wins when both are given, so a set flag then cancels that handle too, and
  // later runs with it are refused. A flag alone uses the local handle, which ends with this call.
  RunCancel* cancel = control.cancel ? control.cancel : (control.cancel_flag ? &local : nullptr);
  std::unique_ptr<ort::OrtRunOptions, RunOptionsRelease> run_options(nullptr, RunOptionsRelease{&api});
  if (cancel) {
    ort::OrtRunOptions* raw = nullptr;
    if (auto* s = api.CreateRunOptions(&raw)) {
      return fail(make_error(ErrorKind::run_failed, runtime_->take_message(s)));
    }
    run_options.reset(raw);
    // Attached before the flag is watched, so this return leaves no watcher entry behind;
    // run_options frees the raw options. A flag set in the meantime is seen on the watcher's next
    // pass.
    if (!cancel->attach(&api, raw)) return cancelled();
    if (control.cancel_flag) FlagWatch::get().add(control.cancel_flag, cancel);
  }

  // Null slots ask the runtime to allocate the outputs itself.
  std::vector<ort::OrtValue*> outs(outputs_.size(), nullptr);
  OrtStatus* status = api.Run(session_, run_options.get(), input_names_.data(), value_ptrs.data(), value_ptrs.size(),
                              output_names_.data(), output_names_.size(), outs.data());
  if (cancel) {
    // The watcher is stopped first and the options are detached next, both before any return
    // below. Otherwise the watcher could use the local handle, or cancel() the freed options,
    // after this call has ended.
    if (control.cancel_flag) FlagWatch::get().remove(control.cancel_flag, cancel);
    cancel->detach(run_options.get());
  }
  std::vector<ValuePtr> owned;
  // Wrapped before the status is looked at, so outputs left by a failed run are released too. Null
  // entries are skipped by unique_ptr.
  for (auto* v : outs) owned.emplace_back(v, ValueRelease{&api});
  if (status) {
    std::string message = runtime_->take_message(status);
    // A terminated run comes back as an ordinary failure, and the handle tells the two apart. A
    // run that finished before the cancellation took effect has no status and still returns its
    // outputs.
    if (cancel && cancel->cancelled()) return cancelled();
    return fail(make_error(ErrorKind::run_failed, fmt::format("the model run failed: {}", message)));
  }

  std::vector<Tensor> result;
  result.reserve(outs.size());
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // One bad output fails the whole call, and the tensors already collected are dropped with
    // result.
    auto bad = [&](std::string why) {
      return fail(make_error(ErrorKind::bad_output, fmt::format("output {} (`{}`) {}", i, outputs_[i].name, why)));
    };
    ort::OrtValue* v = owned[i].get();
    if (!v) return bad("is missing");
    ort::ONNXType kind = ort::kTypeUnknown;
    if (auto* s = api.GetValueType(v, &kind)) return bad("has no type: " + runtime_->take_message(s));
    if (kind != ort::kTypeTensor) return bad("is not a tensor");
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto* s = api.GetTensorTypeAndShape(v, &info)) return bad("has no shape: " + runtime_->take_message(s));
    ort::ONNXTensorElementDataType type{};
    std::size_t rank = 0;
    std::vector<std::int64_t> shape;
    // The same pattern as in describe: later steps are skipped after a failure, so info is
    // released once on either path.
    OrtStatus* s = api.GetTensorElementType(info, &type);
    if (!s) s = api.GetDimensionsCount(info, &rank);
    shape.resize(rank);
    if (!s && rank) s = api.GetDimensions(info, shape.data(), rank);
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (s) return bad("has no shape: " + runtime_->take_message(s));
    void* data = nullptr;
    const auto element = static_cast<ElementType>(type);
    // The data pointer is asked for just when there are fixed-size elements to point at. For a
    // shape such as {0, 4} it stays null.
    if (element_size(element) != 0 && element_count(shape) != 0) {
      if (auto* s2 = api.GetTensorMutableData(v, &data)) return bad("has no data: " + runtime_->take_message(s2));
    }
    // release() gives the value up to the Tensor, so owned does not free it a second time. data
    // points into that same value and is valid no longer than it.
    result.emplace_back(&api, owned[i].release(), i, outputs_[i].name, element, std::move(shape), data);
  }
  return result;
}

}  // namespace vornelic::mlrt
