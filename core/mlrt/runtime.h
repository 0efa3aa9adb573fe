#pragma once
// The inference runtime library, opened with dlopen and checked before any
// session is built: the entry point must be there and must offer the API version
// the binding's table is declared for. A library that passed the check stays
// loaded until the process ends; the binding holds its handle itself, so the
// one thing written to the process environment is the runtime's telemetry switch.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/mlrt/error.h"
#include "core/mlrt/ort_api.h"
#include "core/util/result.h"

namespace vornelic::mlrt {

// The library file name the runtime is installed under.
inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so";
// The prefix every load failure's text starts with.
inline constexpr std::string_view kLoadFailurePrefix = "Vornelic could not load the ONNX Runtime library";

// An open dlopen handle; closed when dropped unless kept.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  LibraryHandle(LibraryHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  ~LibraryHandle();

  void* get() const { return handle_; }
  // The address of a symbol, nullptr when it has none.
  void* symbol(const char* name) const;
  // Leaves the library loaded for the rest of the process.
  void keep_loaded() { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
};

// The runtime's own telemetry (a device id and an event queue under the user's
// cache, look-ups of its collector) stays off in every process of ours.
inline constexpr const char* kTelemetryVariable = "ORT_DISABLE_TELEMETRY";
// Sets ORT_DISABLE_TELEMETRY=1 unless it already holds that. The runtime reads it
// when it is loaded; the loader calls this before every dlopen, and the program
// at start-up while it has one thread (setenv is not safe beside threads that
// read the environment), so in the program the loader's call writes nothing.
void disable_runtime_telemetry();

// The reinstall text of a load failure.
std::string reinstall_hint(std::string_view path, std::string_view detail);
// A message about the runtime with the setup hint appended when it names the
// runtime; load failures (which carry the reinstall text) come back unchanged.
std::string runtime_load_error(std::string message);
// dlopen (lazy binding, telemetry off first) and dlsym; a failure is the reinstall text with the
// loader's detail, and the library is closed again.
[[nodiscard]] Result<LibraryHandle, Error> open_runtime_library(const std::string& path, std::string_view symbol);

// A runtime library that passed the load check, with the process's environment,
// the CPU memory description and the default allocator that sessions use.
class Runtime {
 public:
  // Opens the library and checks it: "OrtGetApiBase" is exported and answers
  // API 26 (else the reinstall text with the library's version), and an
  // environment can be created.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>, Error> load(const std::filesystem::path& library);
  // The first half of load: the library opened and its table checked, nothing
  // of the runtime started yet (dropping it unloads the library again).
  [[nodiscard]] static Result<std::unique_ptr<Runtime>, Error> open(const std::filesystem::path& library);
  // The second half: the environment (its telemetry events turned off; a
  // refusal is logged, not fatal), the CPU memory description, the allocator.
  [[nodiscard]] Result<void, Error> start();
  // Releases what start() made. A library that was started stays loaded: its
  // threads and thread-local state may outlive the environment.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const ort::Api& api() const { return api_; }
  const std::string& version() const { return version_; }
  const std::filesystem::path& path() const { return path_; }
  ort::OrtEnv* env() const { return env_; }
  const ort::OrtMemoryInfo* cpu_memory() const { return cpu_memory_; }
  ort::OrtAllocator* allocator() const { return allocator_; }

  // The status's message, the status released; nullptr status gives "".
  std::string take_message(ort::OrtStatus* status) const;

 private:
  Runtime(LibraryHandle library, const void* table, std::filesystem::path path, std::string version);

  LibraryHandle library_;
  ort::Api api_;
  std::filesystem::path path_;
  std::string version_;
  ort::OrtEnv* env_ = nullptr;
  ort::OrtMemoryInfo* cpu_memory_ = nullptr;
  ort::OrtAllocator* allocator_ = nullptr;
};

// The loaded-library cell: empty until a library passes the load check, then
// filled for good. Concurrent fills load in parallel; the first one wins and the
// others close their own library.
class RuntimeCell {
 public:
  RuntimeCell() = default;
  ~RuntimeCell();
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  const Runtime* get() const { return runtime_.load(std::memory_order_acquire); }
  // The cell's runtime; when empty, the library at the path is loaded, checked
  // and put in.
  [[nodiscard]] Result<const Runtime*, Error> fill(const std::filesystem::path& library);

 private:
  std::mutex mutex_;
  std::atomic<const Runtime*> runtime_{nullptr};
  std::unique_ptr<Runtime> owned_;
};

// The process's cell: never destroyed, so its library and environment outlive
// every session, including those held by static caches.
RuntimeCell& process_runtime();

}  // namespace vornelic::mlrt
