/*
 * Finds the RAW bridge's shared library, opens it at most once per process and wraps its C entry
 * points in functions that return a Result. The overloads without a Library argument get the
 * handle from bridge(), which runs load() over candidate_paths(), and pass it to the overload that
 * does the work. That one checks the ABI version, looks up its symbols, makes the call and turns a
 * nonzero code into an error. The shared state is the recorded path behind its mutex and the
 * remembered load result, so init_once() has to run before the first operation for its path to
 * count.
 */
#include "core/thumb_cache/rawbridge_client.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/compute/pools.h"
#include "core/observability/log.h"
#include "core/util/file_io.h"
#include "rawbridge/vornelic_rawbridge.h"

namespace vornelic::rawbridge_client {
namespace {

constexpr std::string_view kLibraryFile = "libvornelic_rawbridge.so";
constexpr std::string_view kLogTarget = "vornelic_core::thumb_cache::rawbridge_client";

// The mutex is needed because init_once() and candidate_paths() can run on different threads.
struct ConfiguredPath {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

ConfiguredPath& configured() {
  static ConfiguredPath cell;
  return cell;
}

// The bridge refuses a null data pointer; an empty file is still a call.
const uint8_t* data_of(std::string_view bytes) {
  // Static, so the pointer stays valid after the return. The length passed beside it is still 0.
  static const uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(bytes.data());
}

// Looked up on every call: only the handle is kept.
template <class Fn>
Result<Fn, RawBridgeError> symbol(const Library& library, const char* name) {
  // Clears any older loader error, so that the text read after a null result belongs to this
  // lookup.
  dlerror();
  void* address = dlsym(library.handle, name);
  if (address == nullptr) {
    const char* why = dlerror();
    return fail(RawBridgeError::missing(std::string("bridge symbol lookup failed: ") +
                                        (why != nullptr ? why : name)));
  }
  // The cast is unchecked: Fn must match the C signature the library really exports under that
  // name.
  return reinterpret_cast<Fn>(address);
}

// Looked up before any call that hands out a buffer, so that every buffer the
// bridge hands out can be given back.
Result<vornelic_rawbridge_free_buffer_fn, RawBridgeError> free_function(const Library& library) {
  return symbol<vornelic_rawbridge_free_buffer_fn>(library, "vornelic_rawbridge_free_buffer");
}

// Every operation starts here: a usable library of version 2 or 3.
Result<int32_t, RawBridgeError> checked_version(const Library& library) {
  const int32_t version = VORNELIC_TRY(abi_version(library));
  return version;
}

// Copies the library's buffer and gives it back in the same call.
Result<std::string, RawBridgeError> take_buffer(const Library& library, uint8_t* ptr, size_t len) {
  std::string copy;
  // A null pointer yields an empty string, and is still handed to free_buffer().
  if (ptr != nullptr) copy.assign(reinterpret_cast<const char*>(ptr), len);
  VORNELIC_TRY_VOID(free_buffer(library, ptr, len));
  return copy;
}

}  // namespace

std::string RawBridgeError::display() const {
  switch (kind_) {
    case Kind::Missing:
      return "RAW decoder component is missing: " + text_;
    case Kind::AbiMismatch:
      return fmt::format("RAW decoder component has ABI version {}, expected 3", version_);
    case Kind::NoDimensions:
      return fmt::format("RAW decoder component (ABI {}) cannot report the developed size",
                         version_);
    case Kind::Bridge:
      return text_;
  }
  return text_;
}

void init_once(std::filesystem::path path) {
  {
    // The lock ends with this block, before the hook is registered. The hook can reach
    // candidate_paths(), which takes the same mutex, and a std::mutex must not be locked twice by
    // one thread.
    ConfiguredPath& cell = configured();
    std::lock_guard lock(cell.mutex);
    if (!cell.path) cell.path = std::move(path);
  }
  compute::set_raw_thread_limit_hook([](size_t threads) -> Result<void, std::string> {
    if (auto applied = set_thread_limit(threads); !applied) return fail(applied.error().display());
    return {};
  });
}

std::vector<std::filesystem::path> candidate_paths() {
  std::vector<std::filesystem::path> out;
  {
    ConfiguredPath& cell = configured();
    std::lock_guard lock(cell.mutex);
    if (cell.path) out.push_back(*cell.path);
  }
  // A variable that is set but empty still adds a candidate, which load() then notes as not found.
  if (const char* env = std::getenv("VORNELIC_RAWBRIDGE_PATH"); env != nullptr) {
    out.emplace_back(env);
  }
  std::error_code ec;
  // Uses the executable's real location, not the working directory. If the link cannot be read,
  // the two candidates derived from it are left out. For /opt/app/bin/prog they are in
  // /opt/app/bin and /opt/app/bin/../Resources/rawbridge.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const std::filesystem::path dir = exe.parent_path();
    out.push_back(dir / kLibraryFile);
    out.push_back(dir / ".." / "Resources" / "rawbridge" / kLibraryFile);
  }
  return out;
}

Result<Library, std::string> load(const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::string> notes;
  for (const auto& candidate : candidates) {
    const std::string& native = candidate.native();
    const std::string shown = util::lossy_utf8(native);
    // c_str() would end at the NUL, and a different, shorter path would be opened.
    if (native.find('\0') != std::string::npos) {
      notes.push_back(shown +
                      " (the path contains a NUL byte and cannot be passed to the loader)");
      continue;
    }
    struct stat st{};
    // Tested first so that an absent file gets a short note in place of the loader's message. Any
    // other stat failure gets the same note.
    if (::stat(native.c_str(), &st) != 0) {
      notes.push_back(shown + " (not found)");
      continue;
    }
    // RTLD_LOCAL keeps the bridge's symbols out of the lookups of libraries loaded later;
    // RTLD_LAZY puts off resolving its functions until they are called.
    void* handle = dlopen(native.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      notes.push_back(shown + " (" + (why != nullptr ? why : "unknown error") + ")");
      continue;
    }
    log::info(kLogTarget, "RAW bridge loaded", {{"path", shown}});
    // The first success ends the search, and the notes on earlier candidates are dropped.
    return Library{handle};
  }
  // Reads like "no loadable bridge at [/a/x.so (not found), /b/x.so (not found)]"; without
  // candidates the brackets are empty.
  std::string text = "no loadable bridge at [";
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) text += ", ";
    text += notes[i];
  }
  text += "]";
  log::info(kLogTarget, "RAW bridge unavailable", {{"reason", text}});
  return fail(std::move(text));
}

// The candidates are collected in the same one-time step, so a path recorded or a library
// installed after the first call has no effect until the process restarts. The ABI version is not
// checked here but by each operation.
Result<Library, RawBridgeError> bridge() {
  // Loaded once, by whichever thread comes first; the others wait for it.
  static const Result<Library, std::string> loaded = load(candidate_paths());
  if (!loaded) return fail(RawBridgeError::missing(loaded.error()));
  return *loaded;
}

Result<int32_t, RawBridgeError> abi_version(const Library& library) {
  auto fn = VORNELIC_TRY(
      symbol<vornelic_rawbridge_abi_version_fn>(library, "vornelic_rawbridge_abi_version"));
  const int32_t version = fn();
  // Checked before any other entry point is called, since a different version may not have the
  // signatures assumed here. A library answering 4 gives AbiMismatch carrying 4.
  if (version != 2 && version != 3) return fail(RawBridgeError::abi_mismatch(version));
  return version;
}

Result<thumb_cache::RgbaImage, RawBridgeError> decode(const Library& library,
                                                      std::string_view bytes) {
  VORNELIC_TRY(checked_version(library));
  auto fn = VORNELIC_TRY(symbol<vornelic_rawbridge_decode_fn>(library, "vornelic_rawbridge_decode"));
  VORNELIC_TRY(free_function(library));
  // Zeroed, so a bridge that fails without writing a message leaves an empty string and
  // error_text() falls back to the code.
  char err[kErrorBufferSize] = {};
  uint8_t* ptr = nullptr;
  size_t len = 0;
  uint32_t width = 0, height = 0;
  const int32_t code = fn(data_of(bytes), bytes.size(), &ptr, &len, &width, &height, err, sizeof err);
  if (code != 0) return fail(RawBridgeError::bridge(error_text(err, code)));
  // Copied straight into the image's own buffer, then given back.
  thumb_cache::RgbaImage image;
  if (ptr != nullptr) image.pixels.assign(ptr, ptr + len);
  // Given back before the size checks below, so that a malformed reply does not leak the buffer.
  // The length must be the one the bridge returned, not the trimmed size.
  VORNELIC_TRY_VOID(free_buffer(library, ptr, len));
  const size_t max = std::numeric_limits<size_t>::max();
  // Tests by division because the product itself could overflow. The max() avoids dividing by a
  // height of zero.
  const bool fits = width == 0 || (size_t{width} * 4 <= max / std::max<size_t>(height, 1));
  // A 100x50 image needs 20000 bytes: 19999 are refused, more are accepted. A null buffer with
  // nonzero dimensions is refused here too.
  if (!fits || size_t{width} * 4 * height > image.pixels.size()) {
    return fail(RawBridgeError::bridge(
        fmt::format("bridge returned a malformed {}x{} buffer", width, height)));
  }
  image.width = width;
  image.height = height;
  // Cuts off surplus bytes, so pixels holds exactly width * height * 4.
  image.pixels.resize(size_t{width} * 4 * height);
  return image;
}

Result<std::string, RawBridgeError> preview(const Library& library, std::string_view bytes) {
  VORNELIC_TRY(checked_version(library));
  auto fn =
      VORNELIC_TRY(symbol<vornelic_rawbridge_preview_fn>(library, "vornelic_rawbridge_preview"));
  VORNELIC_TRY(free_function(library));
  char err[kErrorBufferSize] = {};
  uint8_t* ptr = nullptr;
  size_t len = 0;
  const int32_t code = fn(data_of(bytes), bytes.size(), &ptr, &len, err, sizeof err);
  if (code != 0) return fail(RawBridgeError::bridge(error_text(err, code)));
  return take_buffer(library, ptr, len);
}

Result<std::pair<uint32_t, uint32_t>, RawBridgeError> dimensions(const Library& library,
                                                                 std::string_view bytes) {
  const int32_t version = VORNELIC_TRY(checked_version(library));
  // Decided before the lookup, so the error names the version and not a missing symbol.
  if (version == 2) return fail(RawBridgeError::no_dimensions(version));
  auto fn = VORNELIC_TRY(
      symbol<vornelic_rawbridge_dimensions_fn>(library, "vornelic_rawbridge_dimensions"));
  char err[kErrorBufferSize] = {};
  uint32_t width = 0, height = 0;
  const int32_t code = fn(data_of(bytes), bytes.size(), &width, &height, err, sizeof err);
  if (code != 0) return fail(RawBridgeError::bridge(error_text(err, code)));
  return std::pair{width, height};
}

Result<void, RawBridgeError> set_thread_limit(const Library& library, size_t threads) {
  VORNELIC_TRY(checked_version(library));
  auto fn = VORNELIC_TRY(symbol<vornelic_rawbridge_set_thread_limit_fn>(
      library, "vornelic_rawbridge_set_thread_limit"));
  // Clamped to what the C parameter can hold: 0 becomes 1, and 2^32 becomes 4294967295 where a
  // bare cast would give 0. The error text below quotes the unclamped request.
  const size_t asked = std::min<size_t>(std::max<size_t>(threads, 1),
                                        std::numeric_limits<uint32_t>::max());
  const int32_t code = fn(static_cast<uint32_t>(asked));
  if (code != 0) {
    return fail(RawBridgeError::bridge(fmt::format(
        "the RAW bridge refused a pool of {} threads (code {})", threads, code)));
  }
  return {};
}

Result<void, RawBridgeError> free_buffer(const Library& library, uint8_t* ptr, size_t len) {
  // The memory goes back through the library because it came from the library's own allocator.
  // This repeats the lookup that decode() and preview() make before their call.
  auto fn = VORNELIC_TRY(free_function(library));
  fn(ptr, len);
  return {};
}

// This and the three overloads below return the remembered load failure, as Missing, without
// looking at their arguments.
Result<thumb_cache::RgbaImage, RawBridgeError> decode(std::string_view bytes) {
  return decode(VORNELIC_TRY(bridge()), bytes);
}

Result<std::string, RawBridgeError> preview(std::string_view bytes) {
  return preview(VORNELIC_TRY(bridge()), bytes);
}

Result<std::pair<uint32_t, uint32_t>, RawBridgeError> dimensions(std::string_view bytes) {
  return dimensions(VORNELIC_TRY(bridge()), bytes);
}

Result<void, RawBridgeError> set_thread_limit(size_t threads) {
  return set_thread_limit(VORNELIC_TRY(bridge()), threads);
}

std::string error_text(std::span<const char> buffer, int32_t code) {
  // The search stays inside the buffer, so an unterminated message cannot be read past its end.
  // Such a message is dropped for the code: code 7 gives "bridge error code 7".
  const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
  if (nul == nullptr || nul == buffer.data()) return fmt::format("bridge error code {}", code);
  // Invalid UTF-8 (a message cut inside a character) is replaced, not kept.
  return util::lossy_utf8(std::string_view(buffer.data(), static_cast<const char*>(nul) - buffer.data()));
}

}  // namespace vornelic::rawbridge_client
