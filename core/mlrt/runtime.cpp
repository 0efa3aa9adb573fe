/*
 * Opens the ONNX Runtime library with dlopen, checks the API table it offers, and starts it in a
 * separate second stage. Runtime::open leaves an object that can still be dropped and unloaded;
 * start then makes the environment, the CPU memory description and the allocator pointer that
 * sessions read later. RuntimeCell::fill runs open outside its mutex and start under it, then
 * publishes the pointer that get() reads without the lock. Load failures travel back as Error
 * values whose text comes from reinstall_hint.
 */
#include "core/mlrt/runtime.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/observability/log.h"

namespace vornelic::mlrt {

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  // Without this test a self-move would close the library and then put the closed handle back, to
  // be closed again by the destructor.
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LibraryHandle::~LibraryHandle() {
  if (handle_) dlclose(handle_);
}

void* LibraryHandle::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

namespace {
constexpr std::string_view kLogTarget = "vornelic_core::mlrt";
}  // namespace

void disable_runtime_telemetry() {
  const char* now = std::getenv(kTelemetryVariable);
  // Any other value, such as "0", is overwritten, since the last setenv argument is 1.
  if (now && std::strcmp(now, "1") == 0) return;
  ::setenv(kTelemetryVariable, "1", 1);
}

std::string reinstall_hint(std::string_view path, std::string_view detail) {
  return fmt::format("{} at {} ({}). Reinstall Vornelic, or download the ONNX Runtime again from the feature\u2019s setup screen.",
                     kLoadFailurePrefix, path, detail);
}

std::string runtime_load_error(std::string message) {
  if (message.starts_with(kLoadFailurePrefix)) return message;
  std::string lower = message;
  // The search runs on a lowercase copy, so "libOnnxRuntime" matches while the returned text keeps
  // its case. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("onnxruntime") == std::string::npos) return message;
  message += "\n\n";
  message += fmt::format("Hint: ONNX Runtime must be installed and {} discoverable. "
                         "Set ORT_DYLIB_PATH to the absolute path of the library before launching:",
                         kRuntimeLibraryName);
  message += "\n\n\t";
  message += fmt::format("export ORT_DYLIB_PATH=\"$HOME/onnxruntime/.../lib/{}\"", kRuntimeLibraryName);
  message += "\n\n";
  message += "Set it in the environment that starts Vornelic (a shell profile counts only for the shells that "
             "read it), or use the in-app model download, which installs the library into the models folder.";
  return message;
}

Result<LibraryHandle, Error> open_runtime_library(const std::string& path, std::string_view symbol) {
  auto failure = [&](std::string detail) {
    return fail(make_error(ErrorKind::runtime_not_loadable, reinstall_hint(path, detail)));
  };
  // c_str() ends at the first NUL, so "a.so\0b" would otherwise open "a.so", a different file from
  // the one asked for.
  if (path.find('\0') != std::string::npos) return failure("the path contains a NUL byte");
  // A string_view need not end in NUL, and dlsym needs a C string, so the name is copied first.
  const std::string name(symbol);
  if (name.find('\0') != std::string::npos) return failure("the symbol name contains a NUL byte");
  disable_runtime_telemetry();
  void* raw = dlopen(path.c_str(), RTLD_LAZY);
  if (!raw) {
    const char* why = dlerror();
    return failure(why ? fmt::format("dlopen failed: {}", why) : "dlopen failed, but system did not report the error");
  }
  // The handle takes ownership before the symbol look-up, so the failure return below closes the
  // library.
  LibraryHandle handle(raw);
  // Clears any older error text; otherwise the check after dlsym could read it as a failure of
  // this look-up.
  dlerror();
  void* address = dlsym(raw, name.c_str());
  if (!address) {
    // No address without an error text is a symbol whose value is NULL: found.
    if (const char* why = dlerror()) return failure(fmt::format("{} is missing: dlsym failed: {}", name, why));
  }
  return handle;
}

Runtime::Runtime(LibraryHandle library, const void* table, std::filesystem::path path, std::string version)
    : library_(std::move(library)), api_(table), path_(std::move(path)), version_(std::move(version)) {}

Runtime::~Runtime() {
  // The memory description goes before the environment. The allocator is not released, because the
  // default allocator belongs to the runtime.
  if (cpu_memory_) api_.ReleaseMemoryInfo(const_cast<ort::OrtMemoryInfo*>(cpu_memory_));
  if (env_) {
    api_.ReleaseEnv(env_);
    // This must happen here, before the library_ member is destroyed, or that destructor would
    // close the library. With no environment the handle is left in place and the library is
    // closed.
    library_.keep_loaded();
  }
}

std::string Runtime::take_message(ort::OrtStatus* status) const {
  if (!status) return {};
  const char* text = api_.GetErrorMessage(status);
  // The text belongs to the status, so it is copied before the status is released. A caller must
  // not use the status afterwards.
  std::string message = text ? text : "the runtime reported an error without a message";
  api_.ReleaseStatus(status);
  return message;
}

Result<std::unique_ptr<Runtime>, Error> Runtime::load(const std::filesystem::path& library) {
  auto rt = VORNELIC_TRY(open(library));
  // When start fails, rt is dropped here and its destructor releases whatever was already made.
  VORNELIC_TRY_VOID(rt->start());
  return rt;
}

Result<std::unique_ptr<Runtime>, Error> Runtime::open(const std::filesystem::path& library) {
  const std::string path = library.string();
  auto handle = VORNELIC_TRY(open_runtime_library(path, ort::kApiBaseSymbol));
  auto not_loadable = [&](std::string detail) {
    return fail(make_error(ErrorKind::runtime_not_loadable, reinstall_hint(path, detail)));
  };
  void* entry = handle.symbol(ort::kApiBaseSymbol);
  // open_runtime_library accepts a symbol whose value is NULL, so the address is tested again
  // before it is called.
  if (!entry) return not_loadable(fmt::format("{} is NULL", ort::kApiBaseSymbol));
  const ort::OrtApiBase* base = reinterpret_cast<ort::GetApiBaseFn>(entry)();
  if (!base || !base->GetApi || !base->GetVersionString) {
    return not_loadable(fmt::format("{} returned no entry table", ort::kApiBaseSymbol));
  }
  const char* version_text = base->GetVersionString();
  std::string version = version_text ? version_text : "unknown";
  // An older library answers NULL here; calling through its table would crash.
  const void* table = base->GetApi(ort::kApiVersion);
  if (!table) {
    return not_loadable(fmt::format("the library is version {}, which does not offer API {}; version 1.{} or newer is needed",
                                    version, ort::kApiVersion, ort::kApiVersion));
  }
  // The constructor is private, which rules out make_unique. Until the handle is moved in here,
  // each early return above closes the library.
  return std::unique_ptr<Runtime>(new Runtime(std::move(handle), table, library, std::move(version)));
}

Result<void, Error> Runtime::start() {
  auto not_loadable = [&](std::string detail) {
    return fail(make_error(ErrorKind::runtime_not_loadable, reinstall_hint(path_.string(), detail)));
  };
  if (auto* status = api_.CreateEnv(ort::kLogError, "vornelic", &env_)) {
    // A null env_ tells the destructor that nothing was started, so the library can be unloaded.
    env_ = nullptr;
    return not_loadable(fmt::format("the runtime environment could not be created: {}", take_message(status)));
  }
  if (auto* status = api_.DisableTelemetryEvents(env_)) {
    log::warn(kLogTarget, "the runtime refused to turn its telemetry events off", {{"err", take_message(status)}});
  }
  ort::OrtMemoryInfo* memory = nullptr;
  if (auto* status = api_.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &memory)) {
    return not_loadable(fmt::format("the CPU memory description could not be created: {}", take_message(status)));
  }
  cpu_memory_ = memory;
  if (auto* status = api_.GetAllocatorWithDefaultOptions(&allocator_)) {
    return not_loadable(fmt::format("the default allocator is not available: {}", take_message(status)));
  }
  return {};
}

RuntimeCell::~RuntimeCell() = default;

Result<const Runtime*, Error> RuntimeCell::fill(const std::filesystem::path& library) {
  if (const Runtime* rt = get()) return rt;
  // Opened and checked outside the lock: a slow disk does not hold up a caller
  // whose check another thread has already finished. Only the winner starts
  // the runtime; a loser closes its unstarted library as it drops.
  auto loaded = VORNELIC_TRY(Runtime::open(library));
  std::lock_guard lock(mutex_);
  // Another thread may have filled the cell while this one was opening its library, so the first
  // check is repeated under the lock.
  if (const Runtime* rt = get()) return rt;
  // A failed start leaves the cell empty, and a later fill can try again.
  VORNELIC_TRY_VOID(loaded->start());
  owned_ = std::move(loaded);
  // Stored last: the release store pairs with the acquire load in get(), so a thread that sees the
  // pointer also sees the started runtime behind it.
  runtime_.store(owned_.get(), std::memory_order_release);
  return owned_.get();
}

RuntimeCell& process_runtime() {
  // Constructed in place and never destroyed: sessions in static caches may
  // outlive every other static object, and the library must outlive them.
  alignas(RuntimeCell) static unsigned char storage[sizeof(RuntimeCell)];
  // The initializer of a function-local static runs once even with concurrent first callers. The
  // static is a plain pointer, so no destructor is registered for the cell.
  static RuntimeCell* cell = [] {
    auto* c = ::new (storage) RuntimeCell();
    return c;
  }();
  return *cell;
}

}  // namespace vornelic::mlrt
