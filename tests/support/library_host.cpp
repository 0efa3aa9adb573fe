/*
 * Creates a device context, then swaps in a fake volume probe and a manual clock. The returned
 * struct shares both objects, so a test's later changes reach the context.
 */
#include "tests/support/library_host.h"

#include <gtest/gtest.h>

namespace vornelic::testing {

TestDevice make_device(const std::filesystem::path& local, const std::string& name) {
  auto context = library::DeviceContext::create(local, name);
  if (!context) throw std::runtime_error("device context: " + context.error().display());
  TestDevice device{std::move(*context), std::make_shared<FakeVolumeProbe>(), std::make_shared<ManualClock>()};
  device.context.volume_probe = device.volume;
  device.context.clock = device.clock;
  return device;
}

}  // namespace vornelic::testing
