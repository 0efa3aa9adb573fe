/*
 * Sets up a real library under a temp folder and hands tests its root, pool and a fresh import
 * context. Members initialise in declaration order, which the code needs: the folder comes first,
 * then HOME and the device inside it, then the host, which takes the device's context.
 */
#pragma once
// An open library in a temp folder for the import tests, and small readers of
// what an import left in it.
#include <filesystem>
#include <memory>
#include <string>

#include "core/import/context.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::import::testing_support {

struct OpenLibrary {
  vornelic::testing::TempDir dir;
  vornelic::testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  vornelic::testing::TestDevice device = vornelic::testing::make_device(dir / "local");
  vornelic::testing::FakeHost host{&device.context};
  std::shared_ptr<library::Library> library;

  // When creation fails, library stays null. The accessors below dereference it unchecked, so a
  // test asserts library before calling them.
  OpenLibrary() {
    auto created = library::library_boot::create_library(dir / "lib", host);
    if (created) library = host.current;
  }
  const std::filesystem::path& root() const { return library->root; }
  library::db::Pool& pool() const { return *library->pool; }

  std::shared_ptr<ImportContext> context() const {
    auto ctx = std::make_shared<ImportContext>();
    ctx->root = library->root;
    ctx->decoders = thumb_cache::decoder_registry();
    ctx->clock = library->clock;
    ctx->device = library->op_device;
    return ctx;
  }
  std::int64_t count(const std::string& sql) const { return vornelic::testing::query_int(*library->pool, sql); }
};

}  // namespace vornelic::import::testing_support
