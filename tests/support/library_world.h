#pragma once
// A library made by library_create in a temp folder, with a device whose clock
// the test controls: what the tests of the asset commands' core work on.
#include <memory>

#include <gtest/gtest.h>

#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

struct LibraryWorld {
  TempDir dir;
  TestDevice device = make_device(dir / "local");
  FakeHost host{&device.context};
  std::shared_ptr<library::Library> lib;

  LibraryWorld() {
    auto made = library::library_boot::create_library(dir / "lib", host);
    EXPECT_TRUE(made) << made.error();
    lib = host.current;
  }
};

}  // namespace vornelic::testing
