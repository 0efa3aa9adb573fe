/*
 * Loads the bridge library once per process, resolves its six C functions by name and wraps three
 * of them so that tests deal in plain values. Each wrapper takes the shared table from get(),
 * calls with a 512-byte error buffer and copies the code, the message and the output into an
 * outcome struct. Buffers the library hands out are copied into a vector and given back before the
 * wrapper returns, so an outcome holds no library memory. The wrappers call through the pointers
 * unchecked, so a loaded library with all its symbols is their precondition.
 */
#pragma once
// The built libvornelic_rawbridge.so, opened with dlopen as the program does,
// and small helpers to call it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rawbridge/vornelic_rawbridge.h"

namespace vornelic::testing {

struct BridgeUnderTest {
  void* handle = nullptr;
  vornelic_rawbridge_abi_version_fn abi_version = nullptr;
  vornelic_rawbridge_decode_fn decode = nullptr;
  vornelic_rawbridge_dimensions_fn dimensions = nullptr;
  vornelic_rawbridge_preview_fn preview = nullptr;
  vornelic_rawbridge_free_buffer_fn free_buffer = nullptr;
  vornelic_rawbridge_set_thread_limit_fn set_thread_limit = nullptr;

  // Loaded once per process and never closed, as in the program.
  static const BridgeUnderTest& get() {
    static const BridgeUnderTest bridge = [] {
      BridgeUnderTest b;
      // RTLD_NOW resolves the library's own references here, so an unmet one fails the load
      // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookup of other
      // libraries.
      b.handle = dlopen(VORNELIC_RAWBRIDGE_FILE, RTLD_NOW | RTLD_LOCAL);
      // The table comes back with every pointer null, which leaves handle for a test to check.
      if (b.handle == nullptr) return b;
      b.abi_version = reinterpret_cast<vornelic_rawbridge_abi_version_fn>(
          dlsym(b.handle, "vornelic_rawbridge_abi_version"));
      b.decode = reinterpret_cast<vornelic_rawbridge_decode_fn>(
          dlsym(b.handle, "vornelic_rawbridge_decode"));
      b.dimensions = reinterpret_cast<vornelic_rawbridge_dimensions_fn>(
          dlsym(b.handle, "vornelic_rawbridge_dimensions"));
      b.preview = reinterpret_cast<vornelic_rawbridge_preview_fn>(
          dlsym(b.handle, "vornelic_rawbridge_preview"));
      b.free_buffer = reinterpret_cast<vornelic_rawbridge_free_buffer_fn>(
          dlsym(b.handle, "vornelic_rawbridge_free_buffer"));
      b.set_thread_limit = reinterpret_cast<vornelic_rawbridge_set_thread_limit_fn>(
          dlsym(b.handle, "vornelic_rawbridge_set_thread_limit"));
      return b;
    }();
    return bridge;
  }
};

struct DecodeOutcome {
  int32_t code = 0;
  std::string message;
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline DecodeOutcome bridge_decode(const std::vector<uint8_t>& bytes) {
  const auto& b = BridgeUnderTest::get();
  DecodeOutcome out;
  char err[512] = {};
  uint8_t* ptr = nullptr;
  size_t len = 0;
  // A non-null pointer even for an empty input, as the host passes it.
  static const uint8_t kEmpty = 0;
  out.code = b.decode(bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), &ptr, &len,
                      &out.width, &out.height, err, sizeof err);
  // The buffer starts zeroed, so a call that writes no message gives an empty string.
  out.message = err;
  if (out.code == 0) {
    // Copy first, then release with the same length the library reported; a 64x48 image gives 64 *
    // 48 * 4 = 12288 bytes.
    out.rgba.assign(ptr, ptr + len);
    b.free_buffer(ptr, len);
  }
  return out;
}

struct BytesOutcome {
  int32_t code = 0;
  std::string message;
  std::vector<uint8_t> bytes;
};

inline BytesOutcome bridge_preview(const std::vector<uint8_t>& bytes) {
  const auto& b = BridgeUnderTest::get();
  BytesOutcome out;
  char err[512] = {};
  uint8_t* ptr = nullptr;
  size_t len = 0;
  static const uint8_t kEmpty = 0;
  out.code = b.preview(bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), &ptr, &len, err,
                       sizeof err);
  out.message = err;
  if (out.code == 0) {
    out.bytes.assign(ptr, ptr + len);
    b.free_buffer(ptr, len);
  }
  return out;
}

struct SizeOutcome {
  int32_t code = 0;
  std::string message;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline SizeOutcome bridge_dimensions(const std::vector<uint8_t>& bytes) {
  const auto& b = BridgeUnderTest::get();
  SizeOutcome out;
  char err[512] = {};
  static const uint8_t kEmpty = 0;
  out.code = b.dimensions(bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), &out.width,
                          &out.height, err, sizeof err);
  out.message = err;
  return out;
}

}  // namespace vornelic::testing
