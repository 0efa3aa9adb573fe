#pragma once
// An open-library handle over a test catalog, for the album operations that take
// the library (its pool, its clock and this device's id).
#include <memory>

#include "core/library/library.h"
#include "tests/support/oplog_fixture.h"

namespace vornelic::testing {

struct AlbumLibrary {
  TestCatalog cat;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<library::Library> library;

  AlbumLibrary()
      : library(std::make_shared<library::Library>(cat.root(), cat.pool, library::LibrarySettings::Map{},
                                                   library::DeviceSettings::read(cat.dir / "local"),
                                                   library::DeviceIdentity{cat.device, "albums-test"}, clock,
                                                   nullptr, library::Manifest{})) {}

  library::Library& lib() { return *library; }
};

}  // namespace vornelic::testing
