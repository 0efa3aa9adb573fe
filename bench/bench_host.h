/*
 * Stands in for the application when a benchmark creates or opens a library: it holds the library
 * handed to set_library, passes on the device context it was given, and its other hooks remember
 * nothing and start nothing.
 */
#pragma once
// Just enough of an application state for a benchmark to create or open a library.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"

namespace vornelic::bench {

class Host final : public library::library_boot::LibraryHost {
 public:
  explicit Host(const library::DeviceContext* device) : device_(device) {}
  std::optional<std::filesystem::path> remembered_library_root() override { return std::nullopt; }
  std::shared_ptr<library::Library> library() override { return current; }
  void set_library(std::shared_ptr<library::Library> l) override { current = std::move(l); }
  void await_last_flush(std::chrono::milliseconds) override {}
  const library::DeviceContext* device() override { return device_; }
  Result<void, std::string> remember_library_root(const std::filesystem::path&) override { return {}; }
  void start_sync_loop(const std::shared_ptr<library::Library>&) override {}
  void register_asset_scope(const std::string&) override {}
  std::shared_ptr<library::Library> current;

 private:
  // Not owned: the device context must outlive the host and stay at its address, as in
  // artifact_bench, whose Device holds both and never moves.
  const library::DeviceContext* device_;
};

}  // namespace vornelic::bench
