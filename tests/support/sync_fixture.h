#pragma once
// Devices sharing one library folder, each with its own local data folder and
// catalog, as two computers on one network share would.
#include <filesystem>
#include <memory>
#include <string>

#include "core/library/library.h"
#include "tests/support/library_host.h"

namespace vornelic::testing {

struct SyncDevice {
  TestDevice device;
  FakeHost host{&device.context};
  std::shared_ptr<library::Library> library;

  // The local data folder is `local`; the library at `root` is created when it
  // is not there yet, else opened.
  SyncDevice(const std::filesystem::path& local, const std::filesystem::path& root, const std::string& name = "device");
  SyncDevice(const SyncDevice&) = delete;
  SyncDevice& operator=(const SyncDevice&) = delete;

  // A library setting changed through the journal, as the settings command does.
  void set_setting(const std::string& key, int value);
  // Every segment-ready op of this device onto the share; fails the test otherwise.
  void flush();
  std::string sync_relative() const;
};

}  // namespace vornelic::testing
