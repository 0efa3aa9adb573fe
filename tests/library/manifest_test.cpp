/*
 * Tests the small JSON records that identify a library and a device, along with the probe and
 * folder creation built on them. The tests write input text into a temporary folder or let the
 * code under test write there, then compare the returned value or error with what is left on disk.
 * The manifest tests fix the file format and its reading rules, and the probe and hidden-folder
 * tests then rely on that format at the root and inside .vornelic. The device tests do the same
 * for device.json and the machine's display name. Tests share nothing but one constant UUID, so
 * their order does not matter.
 */
#include "core/library/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/library/device_context.h"
#include "core/library/paths.h"
#include "core/library/probe.h"
#include "tests/support/temp_dir.h"

namespace vornelic::library {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;

// Kept in lower case with hyphens because to_string() gives that form and several tests compare it
// as text.
const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Manifest, ByteExactRoundTrip) {
  TempDir dir;
  Manifest m{3, *Uuid::parse(kUuid)};
  ASSERT_TRUE(Manifest::write(dir.path(), m));
  const std::string text = read_text(dir / "library.json");
  // The whole text is compared, so field order, the two-space indent and the absence of a final
  // newline are part of the format.
  EXPECT_EQ(text, std::string("{\n  \"schema_version\": 3,\n  \"library_uuid\": \"") + kUuid + "\"\n}");
  auto back = Manifest::read(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary is left";
}

// Each text is read from a fresh folder. Reading is lenient about the UUID's spelling and about
// unknown fields, but refuses duplicate, missing or out-of-range ones. error_part is a fragment
// the message must contain, not the full message.
TEST(Manifest, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // The first row spells kUuid in upper case without hyphens and must still parse to the same id.
  // 4294967296 is 2^32, one more than the largest 32-bit unsigned value, so it must be refused and
  // not wrap round to 0.
  const Case cases[] = {
      {R"({"schema_version":3,"library_uuid":"67E5504410B1426F9247BB680E5FE0C8"})", true, ""},
      {R"({"schema_version":3,"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","extra":[1]})", true, ""},
      {"{", false, "EOF while parsing an object"},
      {R"({"schema_version":3})", false, "missing field `library_uuid`"},
      {R"({"schema_version":3,"schema_version":3,"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", false,
       "duplicate field `schema_version`"},
      {R"({"schema_version":-1,"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", false, "schema_version"},
      {R"({"schema_version":4294967296,"library_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", false, "u32"},
      {R"({"schema_version":3,"library_uuid":"nope"})", false, "invalid UUID"},
      {"[]", false, "expected an object"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "library.json", c.text);
    auto m = Manifest::read(dir.path());
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) {
      // EXPECT is used here, not ASSERT, so one wrong case does not hide the results of the cases
      // after it.
      EXPECT_EQ(m.error().kind(), LibraryError::Kind::ManifestMalformed) << c.text;
      EXPECT_NE(m.error().display().find(c.error_part), std::string::npos) << m.error().display();
    } else {
      EXPECT_EQ(m->library_uuid.to_string(), kUuid);
    }
  }
}

TEST(Manifest, MissingAndNonUtf8AreIoErrors) {
  TempDir dir;
  auto missing = Manifest::read(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // The byte 0xFF cannot occur anywhere in UTF-8, while the JSON around it is well formed. The
  // failure is therefore reported as Io and not as ManifestMalformed, which is kept for text that
  // decodes but breaks the rules.
  write_text(dir / "library.json", "{\"schema_version\":3,\"library_uuid\":\"\xFF\"}");
  auto bad = Manifest::read(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LibraryError::Kind::Io);
}

// Version 3 is the one that counts as ready; 2 and 4, one below and one above, are both
// incompatible. The two places differ on bad text: a malformed hidden manifest is an error, while
// a malformed top-level one leaves the root not initialised.
TEST(ProbeRoot, Outcomes) {
  auto manifest = [](int version) {
    return std::string("{\"schema_version\":") + std::to_string(version) + ",\"library_uuid\":\"" + kUuid + "\"}";
  };
  struct Case {
    const char* name;
    // No value means the file is not written at all, which differs from a file holding bad text.
    std::optional<std::string> hidden;
    std::optional<std::string> top;
    int kind;  // 0 not initialised, 1 ready, 2 incompatible, 3 error
    // Compared only when the result is RootIncompatible, so the 3 in the "ready" row is not
    // checked.
    unsigned version;
  };
  const Case cases[] = {
      {"empty", std::nullopt, std::nullopt, 0, 0},
      {"ready", manifest(3), std::nullopt, 1, 3},
      {"older", manifest(2), std::nullopt, 2, 2},
      {"newer", manifest(4), std::nullopt, 2, 4},
      {"top-level", std::nullopt, manifest(1), 2, 1},
      {"bad top-level", std::nullopt, std::string("{"), 0, 0},
      {"malformed", std::string("{"), std::nullopt, 3, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.hidden) write_text(dir / ".vornelic/library.json", *c.hidden);
    if (c.top) write_text(dir / "library.json", *c.top);
    auto p = open::probe_root(dir.path());
    if (c.kind == 3) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().kind(), LibraryError::Kind::ManifestMalformed);
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    // Relies on the order of the variant's alternatives: 0 not initialised, 1 ready, 2
    // incompatible. Reordering them in the probe's result type breaks this check.
    EXPECT_EQ(static_cast<int>(p->index()), c.kind == 0 ? 0 : c.kind == 1 ? 1 : 2) << c.name;
    if (auto* inc = std::get_if<RootIncompatible>(&*p)) {
      EXPECT_EQ(inc->schema_version, c.version) << c.name;
    }
  }
}

// Uses one folder twice: first bare, then with a hidden manifest of version 7. Both messages must
// name the root that was passed in, not the manifest's path.
TEST(ProbeRoot, RequireLibraryErrors) {
  TempDir dir;
  auto none = open::require_library(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "io error at " + dir.path().string() + ": no library at this root");
  write_text(dir / ".vornelic/library.json", std::string("{\"schema_version\":7,\"library_uuid\":\"") + kUuid + "\"}");
  auto inc = open::require_library(dir.path());
  ASSERT_FALSE(inc);
  EXPECT_EQ(inc.error().display(), "library at " + dir.path().string() + " declares incompatible schema version 7");
}

// Two outcomes with the same manifest: an empty .vornelic gives way to the complete folder, while
// one that holds a file is refused and kept as it was.
TEST(CreateHiddenFolder, BuildsCompleteFolderOrNothing) {
  Manifest m{3, *Uuid::parse(kUuid)};
  {
    TempDir dir;
    std::filesystem::create_directory(dir / ".vornelic");  // an empty one is replaced
    ASSERT_TRUE(initialize::create_hidden_folder(dir.path(), m));
    for (const char* sub : {"thumbnails", "proxies", "logs"}) EXPECT_TRUE(std::filesystem::is_directory(dir / ".vornelic" / sub));
    EXPECT_EQ(*Manifest::read(dir / ".vornelic"), m);
  }
  {
    TempDir dir;
    write_text(dir / ".vornelic/keep.txt", "user data");
    auto r = initialize::create_hidden_folder(dir.path(), m);
    ASSERT_FALSE(r);
    // The error points at the hidden folder itself, not at the file found inside it.
    EXPECT_EQ(r.error().path(), dir / ".vornelic");
    EXPECT_EQ(read_text(dir / ".vornelic/keep.txt"), "user data");
    // .vornelic must be the sole entry in the root, so anything built beside it during the failed
    // attempt has to be gone.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename(), ".vornelic") << "left behind: " << e.path();
  }
}

TEST(DeviceIdentity, CreatedOnceThenKept) {
  TempDir dir;
  // Neither data nor data/vornelic exists yet, so the first call has to create both levels.
  auto local = dir / "data" / "vornelic";
  auto first = DeviceIdentity::load_or_create(local, "Studio PC");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.version(), 4u);
  EXPECT_EQ(read_text(local / "device.json"),
            "{\n  \"id\": \"" + first->id.to_string() + "\",\n  \"name\": \"Studio PC\"\n}");
  // The name passed in counts only at creation. Here "Renamed" is ignored, and the stored id and
  // "Studio PC" come back.
  auto second = DeviceIdentity::load_or_create(local, "Renamed");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local), {}), 1) << "no temporary is left";
}

// A broken file must not be replaced by a fresh identity, since that would silently give the
// device a new id. The last text has a valid id and lacks just the name, which is still malformed.
TEST(DeviceIdentity, MalformedIsErrorAndLeftUnchanged) {
  for (const char* text : {"{}", "{\"id\":\"x\",\"name\":\"n\"}", "", "{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\"}"}) {
    TempDir dir;
    write_text(dir / "device.json", text);
    auto r = DeviceIdentity::load_or_create(dir.path(), "n");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), LibraryError::Kind::DeviceMalformed) << text;
    EXPECT_EQ(read_text(dir / "device.json"), text);
  }
}

TEST(DeviceContext, BuildsDefaultsFromIdentity) {
  TempDir dir;
  auto ctx = DeviceContext::create(dir.path(), "box");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->thumb_cache_dir, dir / "thumbnail-cache");
  EXPECT_EQ(ctx->identity.name, "box");
  // The clock must count milliseconds; a value in seconds would be a thousand times smaller and
  // fail this bound.
  EXPECT_GT(ctx->clock->now_ms(), 1700000000000ULL);
  EXPECT_TRUE(ctx->volume_probe->filesystem_type(dir.path()));
}

TEST(DeviceName, PrettyHostnameParsing) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The first text reaches the parser with its value in double quotes and a backslash before each
  // inner quote, and both layers must be removed. Unquoted and single-quoted values are accepted
  // too, the key need not be on the first line, and a text without it gives an empty string.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Anna's \\\"Laptop\\\"\"\n", "Anna's \"Laptop\""},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME='Single quoted'\n", "Single quoted"},
      {"ICON_NAME=computer\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname(c.text), c.want);
  TempDir dir;
  write_text(dir / "machine-info", "PRETTY_HOSTNAME=\"Desk\"\n");
  EXPECT_EQ(device_name(dir / "machine-info"), "Desk");
  // Without the file, nothing in the test decides the name, so the check is just that some name
  // comes back.
  EXPECT_FALSE(device_name(dir / "absent").empty());
}

}  // namespace
}  // namespace vornelic::library
