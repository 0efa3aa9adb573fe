#pragma once
// The program's side of libvornelic_rawbridge.so: finds the library, loads it
// once per process, checks its interface version and wraps its C functions in
// operations that copy results into our own buffers. Without the library every
// operation fails with `Missing` and the rest of the program carries on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/thumb_cache/rgba_image.h"
#include "core/util/result.h"

namespace vornelic::rawbridge_client {

class RawBridgeError {
 public:
  enum class Kind { Missing, AbiMismatch, NoDimensions, Bridge };

  static RawBridgeError missing(std::string text) { return {Kind::Missing, std::move(text), 0}; }
  static RawBridgeError abi_mismatch(int32_t version) { return {Kind::AbiMismatch, {}, version}; }
  static RawBridgeError no_dimensions(int32_t version) { return {Kind::NoDimensions, {}, version}; }
  static RawBridgeError bridge(std::string text) { return {Kind::Bridge, std::move(text), 0}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Missing, Bridge
  int32_t version() const { return version_; }        // AbiMismatch, NoDimensions
  std::string display() const;

 private:
  RawBridgeError(Kind kind, std::string text, int32_t version)
      : kind_(kind), text_(std::move(text)), version_(version) {}
  Kind kind_;
  std::string text_;
  int32_t version_;
};

// A loaded bridge: the loader's handle, open until the process ends.
struct Library {
  void* handle = nullptr;
};

inline constexpr size_t kErrorBufferSize = 512;

// Records the library path inside the resource directory; only the first call
// counts, and only before the first operation loads the library. Also lets the
// compute pools pass their foreground thread count to the bridge each time the
// performance mode is applied (which is the bridge's first use in the program).
void init_once(std::filesystem::path path);

// Where the library is looked for, in order: the recorded path,
// $VORNELIC_RAWBRIDGE_PATH, beside the executable, and the resource folder
// beside the executable's.
std::vector<std::filesystem::path> candidate_paths();

// Opens the first candidate that loads; else the text of why none did.
[[nodiscard]] Result<Library, std::string> load(const std::vector<std::filesystem::path>& candidates);

// The process's library, loaded on first use; a failure is remembered.
[[nodiscard]] Result<Library, RawBridgeError> bridge();

// Operations on a given library (tests) and on the process's library.
[[nodiscard]] Result<int32_t, RawBridgeError> abi_version(const Library& library);
[[nodiscard]] Result<thumb_cache::RgbaImage, RawBridgeError> decode(const Library& library,
                                                                     std::string_view bytes);
[[nodiscard]] Result<std::string, RawBridgeError> preview(const Library& library,
                                                          std::string_view bytes);
[[nodiscard]] Result<std::pair<uint32_t, uint32_t>, RawBridgeError> dimensions(
    const Library& library, std::string_view bytes);
[[nodiscard]] Result<void, RawBridgeError> set_thread_limit(const Library& library, size_t threads);
[[nodiscard]] Result<void, RawBridgeError> free_buffer(const Library& library, uint8_t* ptr,
                                                       size_t len);

[[nodiscard]] Result<thumb_cache::RgbaImage, RawBridgeError> decode(std::string_view bytes);
[[nodiscard]] Result<std::string, RawBridgeError> preview(std::string_view bytes);
[[nodiscard]] Result<std::pair<uint32_t, uint32_t>, RawBridgeError> dimensions(
    std::string_view bytes);
[[nodiscard]] Result<void, RawBridgeError> set_thread_limit(size_t threads);

// The message the bridge left in its error buffer, or "bridge error code <n>".
std::string error_text(std::span<const char> buffer, int32_t code);

}  // namespace vornelic::rawbridge_client
