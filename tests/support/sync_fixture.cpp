/*
 * Sets up one device on a shared library folder and changes settings through the journal. Of
 * several devices built on the same root, the first creates the library and the later ones find
 * library.json and open it. set_setting() commits to the device's own catalog; flush() is the
 * separate step that hands the outbox to the writer.
 */
#include "tests/support/sync_fixture.h"

#include <gtest/gtest.h>

#include "core/library/db/transaction.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "core/oplog/journal.h"
#include "core/oplog/writer.h"

namespace vornelic::testing {

SyncDevice::SyncDevice(const std::filesystem::path& local, const std::filesystem::path& root, const std::string& name)
    : device(make_device(local, name)) {
  if (std::filesystem::exists(root / ".vornelic/library.json")) {
    auto opened = library::library_boot::library_open_at(root, host);
    if (!opened) throw std::runtime_error("open: " + opened.error());
  } else {
    auto created = library::library_boot::create_library(root, host);
    if (!created) throw std::runtime_error("create: " + created.error());
  }
  // Both branches leave the library in host.current.
  library = host.current;
}

void SyncDevice::set_setting(const std::string& key, int value) {
  auto conn = *library->pool->acquire();
  // An immediate transaction takes the write lock at the start instead of at the first write. If
  // recording fails, the ASSERT returns before the commit.
  auto tx = *library::db::Transaction::immediate(*conn);
  oplog::StampContext ctx{*library->clock, library->op_device};
  ASSERT_TRUE(oplog::journal::record_op(*conn, ctx, oplog::EntityKey::setting(key),
                                        oplog::OpValue::setting(json::Value(value))));
  ASSERT_TRUE(tx.commit());
}

void SyncDevice::flush() {
  auto r = oplog::writer::flush_outbox(*library);
  ASSERT_TRUE(r) << r.error().display();
}

std::string SyncDevice::sync_relative() const { return library::device_sync_relative(library->op_device); }

}  // namespace vornelic::testing
