/*
 * Fixes the wording of library errors, in the display form and in the debug form, and checks how a
 * database error turns into a LibraryError on its way up. For the latter, one helper succeeds or
 * fails on request and three small wrappers pass its result on, each in a different way. The last
 * test expects the same kind and text from all three.
 */
#include "core/library/error.h"

#include <gtest/gtest.h>

#include "core/util/result.h"

namespace vornelic::library {
namespace {

TEST(LibraryError, DisplayTexts) {
  struct Case {
    LibraryError error;
    const char* text;
  };
  // Each expected text is spelled out in full, so a change of wording shows up here. In the last
  // case the byte FF is not valid UTF-8 and is displayed as the replacement character, EF BF BD,
  // while the system error adds its number after the message.
  const Case cases[] = {
      {LibraryError::home_unresolvable(), "could not resolve the user home directory"},
      {LibraryError::local_data_dir_unresolvable(), "could not resolve this computer's local data directory"},
      {LibraryError::thumb_cache_dir_unresolvable(), "could not resolve this computer's cache directory for thumbnails"},
      {LibraryError::thumb_cache_capacity_not_offered(3000000000ULL),
       "3000000000 bytes is not an offered size of the thumbnail cache"},
      {LibraryError::device_malformed("/d/device.json", "missing field `id`"),
       "device identity at /d/device.json is malformed: missing field `id`"},
      {LibraryError::incompatible("/photos", 7), "library at /photos declares incompatible schema version 7"},
      {LibraryError::path_outside_root("/p/lib", "/p/library/a.jpg"),
       "path /p/library/a.jpg is not under library root /p/lib"},
      {LibraryError::manifest_malformed("/r/.vornelic/library.json", "x"),
       "library manifest at /r/.vornelic/library.json is malformed: x"},
      {LibraryError::manifest_encode("e"), "failed to encode library manifest: e"},
      {LibraryError::op_encode("e"), "failed to encode an op of the change log: e"},
      {LibraryError::io("/photos", IoError::with_text(std::errc::no_such_file_or_directory, "no library at this root")),
       "io error at /photos: no library at this root"},
      {LibraryError::share_unreachable("/mnt/share/lib"), "the library folder /mnt/share/lib isn't reachable"},
      {LibraryError::database("disk I/O error"), "database error: disk I/O error"},
      {LibraryError::migration("dirty"), "migration error: dirty"},
      {LibraryError::io("/a\xFF", IoError::from_errno(ENOENT)),
       "io error at /a\xEF\xBF\xBD: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(LibraryError, DebugFormNamesVariantAndFields) {
  // A variant without fields prints as its bare name; with fields, paths are quoted and numbers
  // are not.
  EXPECT_EQ(LibraryError::home_unresolvable().debug(), "HomeUnresolvable");
  EXPECT_EQ(LibraryError::path_outside_root("/r", "/x").debug(), R"(PathOutsideRoot { root: "/r", path: "/x" })");
  EXPECT_EQ(LibraryError::incompatible("/r", 2).debug(), R"(Incompatible { path: "/r", schema_version: 2 })");
}

// A failed SQLite call passes up through VORNELIC_TRY, VORNELIC_TRY_VOID and fail()
// as a database error with SQLite's message, and a success passes its value.
Result<int, db::DbError> sqlite_step(bool ok) {
  // 11 is SQLite's code for a corrupt database (SQLITE_CORRUPT), and the text is its standard
  // message.
  if (!ok) return fail(db::DbError{11, "database disk image is malformed"});
  return 7;
}
// On success the macro yields the value, so 7 becomes 8; on failure it returns from the function
// and the addition is not reached.
Result<int, LibraryError> through_try(bool ok) { return VORNELIC_TRY(sqlite_step(ok)) + 1; }
Result<void, LibraryError> through_try_void(bool ok) {
  // The value 7 is dropped here, since the function reports only success or failure.
  VORNELIC_TRY_VOID(sqlite_step(ok));
  return {};
}
Result<int, LibraryError> through_fail(bool ok) {
  auto step = sqlite_step(ok);
  // The error is a db::DbError while the function returns a LibraryError, so the conversion
  // happens on this return.
  if (!step) return fail(step.error());
  return *step;
}

TEST(LibraryError, DatabaseErrorsPassUpAsDatabaseErrors) {
  EXPECT_EQ(through_try(true), 8);
  EXPECT_TRUE(through_try_void(true));
  EXPECT_EQ(through_fail(true), 7);
  const LibraryError errors[] = {through_try(false).error(), through_try_void(false).error(),
                                 through_fail(false).error()};
  for (const auto& e : errors) {
    // The kind shows that the conversion chose the database variant; the display carries the
    // message but not the code 11.
    EXPECT_EQ(e.kind(), LibraryError::Kind::Database);
    EXPECT_EQ(e.display(), "database error: database disk image is malformed");
  }
}

}  // namespace
}  // namespace vornelic::library
