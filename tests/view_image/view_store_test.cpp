// Photos the web view cannot decode, rendered for the viewer on a real library
// made by library_create: every such format from fixtures the Debian tools make,
// turned upright, fitted, cached within a bound, and refused outside the root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/thumb_cache/webp_codec.h"
#include "core/view_image/render.h"
#include "core/view_image/view_store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace vornelic::view_image {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = ViewError::Kind;

std::string at(const TempDir& d, const char* name) { return (d / name).string(); }

// The reference picture (64 x 48: lime top-left, blue bottom-right quarter, red
// elsewhere) in the formats the web view lacks, and BMP which it has.
struct Format {
  const char* name;
  // Runs the tools in the given folder and returns the bytes of the finished file, not its path.
  std::string (*make)(const TempDir&);
};
// Each maker starts from base.png and adds what its encoder is to be given: a 24-bit PNG for HEIC,
// a 16-bit one for the 10-bit AVIF. Other tests take the HEIC maker as kFormats[0], so the first
// entry has to stay first.
const Format kFormats[] = {
    {"a.heic", [](const TempDir& d) { testing::reference_png(d); testing::convert_to(d, "PNG24:b24.png", {at(d, "base.png")}); return testing::make_with_tool(d, "a.heic", {"heif-enc", "-q", "95", at(d, "b24.png"), "-o", at(d, "a.heic")}); }},
    {"a.avif", [](const TempDir& d) { testing::reference_png(d); testing::convert_to(d, "PNG48:b16.png", {at(d, "base.png"), "-depth", "16"}); return testing::make_with_tool(d, "a.avif", {"avifenc", "-d", "10", "--min", "0", "--max", "10", at(d, "b16.png"), at(d, "a.avif")}); }},
    {"a.jxl", [](const TempDir& d) { testing::reference_png(d); return testing::make_with_tool(d, "a.jxl", {"cjxl", "--quiet", "-d", "1", at(d, "base.png"), at(d, "a.jxl")}); }},
    {"a.tif", [](const TempDir& d) { testing::reference_png(d); return testing::convert_to(d, "a.tif", {at(d, "base.png"), "-compress", "lzw"}); }},
    {"a.bmp", [](const TempDir& d) { testing::reference_png(d); return testing::convert_to(d, "BMP3:a.bmp", {at(d, "base.png")}); }},
};

// Which channel is strongest at (x, y): 0 red, 1 green, 2 blue.
int dominant(const util::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Compares channels instead of exact values, because lossy formats shift colours slightly. Lime
  // (0, 255, 0) fails the red test and then beats blue, giving 1. Ties go to the earlier channel,
  // so grey counts as red.
  const std::uint8_t* p = image.pixel(x, y);
  return p[0] >= p[1] && p[0] >= p[2] ? 0 : (p[1] >= p[2] ? 1 : 2);
}

// A library, its device and a view store, all below one temporary folder. The order of the members
// matters: the paths derive from dir, and host takes a pointer into device. Destruction runs
// backwards, so dir goes last.
struct World {
  TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local");
  testing::FakeHost host{&device.context};
  fs::path root = dir / "lib";
  std::shared_ptr<ViewStore> store;
  int next = 0;

  // A failed creation is only recorded, since the ASSERT macros cannot be used in a constructor.
  explicit World(std::uint64_t capacity = ViewStore::kDefaultCapacity) {
    auto created = library::library_boot::library_create(root, host);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    store = std::make_shared<ViewStore>(dir / "cache", capacity);
  }
  library::Library& library() { return *host.current; }

  // An asset row for `relative` (the file is the caller's), with its own hash.
  Uuid add(const std::string& relative, std::optional<std::int64_t> orientation = std::nullopt,
           std::string kind = "photo") {
    // 36 characters and the terminator. The counter fills the last twelve digits, so the first row
    // gets 00000000-0000-4000-8000-000000000001.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++next);
    // The hash is taken from the path and the id, not from the file's bytes, so rows differ even
    // when their files are identical, and a row can be added for a file that does not exist.
    testing::insert_asset(*library().pool, {.id = id, .kind = std::move(kind), .original_path = relative,
                                            .hash = hash::ContentHash::of_bytes(relative + id),
                                            .filename = fs::path(relative).filename().string(),
                                            .orientation = orientation});
    return *Uuid::parse(id);
  }
  // The orientation goes only into the row; the bytes are written just as given.
  Uuid put(const std::string& relative, const std::string& bytes, std::optional<std::int64_t> orientation = {}) {
    testing::write_text(root / relative, bytes);
    return add(relative, orientation);
  }
  // An edge of 0 asks for the full size.
  Result<std::string, ViewError> view(const Uuid& id, std::uint32_t edge = 0) {
    return store->view(library(), {id, edge});
  }
  // Counts each regular file below the cache folder. The capacity test compares this with the sum
  // of the copies' sizes, so a stray temporary file would show up there.
  std::uint64_t cached_bytes() const {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
      if (e.is_regular_file()) total += e.file_size();
    return total;
  }
};

// Returns an empty image after a failure, because a function with a result cannot use ASSERT.
// Callers that go on to read pixels therefore assert the size first.
util::RgbaImage decoded(const Result<std::string, ViewError>& bytes) {
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().display());
  if (!bytes) return {};
  auto image = thumb_cache::decode_webp(*bytes);
  EXPECT_TRUE(image) << "not WebP";
  return image ? std::move(*image) : util::RgbaImage{};
}

TEST(ViewStore, EachFormatTheWebViewLacksIsServedAsWebpWithItsPixels) {
  World w;
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    // A new folder for each format, as each maker writes its own base.png. The bytes are copied
    // into the library before the folder goes away.
    TempDir tools;
    const Uuid id = w.put(std::string("photos/") + f.name, f.make(tools));
    const util::RgbaImage image = decoded(w.view(id));
    // The size has to be right before pixels are read, or the points below could lie outside the
    // image. They are kept away from the colour borders, where lossy coding blends neighbours.
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 48u);
    EXPECT_EQ(dominant(image, 4, 4), 1);    // lime
    EXPECT_EQ(dominant(image, 50, 40), 2);  // blue
    EXPECT_EQ(dominant(image, 50, 4), 0);   // red
  }
}

TEST(ViewStore, APhotoStoredOnItsSideComesUpright) {
  World w;
  TempDir tools;
  // Orientation 6 is the EXIF value for a picture that must be turned 90 degrees clockwise to
  // stand upright. Here it comes from the asset row.
  const Uuid id = w.put("side.heic", kFormats[0].make(tools), 6);
  const util::RgbaImage image = decoded(w.view(id));
  // The turn moves a stored pixel (x, y) to (47 - y, x) and swaps the sides. So (42, 6) comes from
  // (6, 5) in the lime corner, (6, 50) from (50, 41) in the blue quarter and (6, 6) from (6, 41)
  // in the red.
  ASSERT_EQ(image.width, 48u);
  ASSERT_EQ(image.height, 64u);
  // Turned 90 degrees clockwise: the lime corner is now top right, blue bottom left.
  EXPECT_EQ(dominant(image, 42, 6), 1);
  EXPECT_EQ(dominant(image, 6, 50), 2);
  EXPECT_EQ(dominant(image, 6, 6), 0);
}

TEST(ViewStore, FitsTheScreenRoundedUpAndIsFullSizeOnZoom) {
  World w;
  TempDir tools;
  const Uuid id = w.put("big.tif", testing::convert_to(tools, "big.tif", {"-size", "3000x2000", "gradient:red-blue"}));
  const util::RgbaImage fitted = decoded(w.view(id, 1000));
  EXPECT_EQ(fitted.width, 1024u);  // 1000 asked, rounded up to a step
  // 1024 * 2000 / 3000 is 682.67, and the fraction is dropped.
  EXPECT_EQ(fitted.height, 682u);
  const util::RgbaImage full = decoded(w.view(id));
  EXPECT_EQ(full.width, 3000u);
  EXPECT_EQ(full.height, 2000u);
  // Never enlarged: a screen larger than the photo gets it at its own size.
  const util::RgbaImage small = decoded(w.view(w.put("small.tif", testing::convert_to(tools, "s.tif", {"-size", "300x200", "xc:red"})), 2000));
  EXPECT_EQ(small.width, 300u);
}

TEST(ViewStore, ASecondRequestIsACacheHitAndRequestsAtOnceRenderOnce) {
  World w;
  TempDir tools;
  const Uuid id = w.put("a.heic", kFormats[0].make(tools));
  // All six slots exist before a thread starts, so the references the threads hold stay valid and
  // each thread writes only to its own.
  std::vector<std::string> answers(6);
  {
    // Leaving this block joins the threads, so the answers are complete before they are compared.
    std::vector<std::jthread> requests;
    for (auto& answer : answers)
      requests.emplace_back([&] {
        auto got = w.view(id, 1024);
        answer = got ? *got : "failed: " + got.error().display();
      });
  }
  // Six requests and one render: the others must have shared the first one's result. Equal answers
  // alone would not show that, as six equal error texts would pass too.
  EXPECT_EQ(w.store->renders(), 1u);
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
  // Decoding proves the shared answer is an image. Its width stays 64 although 1024 was asked for.
  EXPECT_EQ(thumb_cache::decode_webp(answers[0])->width, 64u);

  // The original is gone: the copy still answers, in this store and in a new
  // one on the same folder (the next start of the program).
  fs::remove(w.root / "a.heic");
  EXPECT_EQ(*w.view(id, 1024), answers[0]);
  // A second store starts with a render count of its own, and with the original deleted it can
  // only answer from the files in the folder.
  ViewStore again(w.dir / "cache");
  EXPECT_EQ(*again.view(w.library(), {id, 1024}), answers[0]);
  EXPECT_EQ(again.renders(), 0u);
  EXPECT_EQ(w.store->renders(), 1u);
}

TEST(ViewStore, TheCacheStaysWithinItsCapacityOldestUseFirstOut) {
  TempDir tools;
  std::vector<std::string> files;
  for (const char* colours : {"red-blue", "lime-red", "blue-lime"})
    files.push_back(testing::convert_to(tools, std::string(colours) + ".tif", {"-size", "400x300", std::string("gradient:") + colours}));
  // The copies' sizes, from a store without a bound.
  World probe;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i)
    sizes.push_back(probe.view(probe.put("p" + std::to_string(i) + ".tif", files[i]))->size());

  World w(sizes[1] + sizes[2]);  // room for the last two
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < files.size(); ++i) ids.push_back(w.put("p" + std::to_string(i) + ".tif", files[i]));
  // The order of these views is the order of use. The third copy brings the total above the bound,
  // so the first has to be gone by then, and the remaining two fill the capacity to the byte.
  for (const Uuid& id : ids) ASSERT_TRUE(w.view(id));
  EXPECT_EQ(w.cached_bytes(), sizes[1] + sizes[2]);
  EXPECT_EQ(w.store->renders(), 3u);
  // A hit, so the render count stays at 3. It also makes this copy the one used last.
  ASSERT_TRUE(w.view(ids[2]));  // kept
  EXPECT_EQ(w.store->renders(), 3u);
  ASSERT_TRUE(w.view(ids[0]));  // the oldest went
  EXPECT_EQ(w.store->renders(), 4u);
  // Not an equality: the copies differ in size, so making room for the first one again can leave
  // some of the capacity unused.
  EXPECT_LE(w.cached_bytes(), sizes[1] + sizes[2]);
}

TEST(ViewStore, OriginalsOutsideTheRootOrNotPlainFilesAreRefused) {
  World w;
  TempDir tools;
  // A valid photo is used outside the root, so those refusals can only come from where the file
  // lies and not from its content.
  const std::string heic = kFormats[0].make(tools);
  testing::write_text(w.dir / "outside.heic", heic);
  fs::create_symlink(w.dir / "outside.heic", w.root / "link.heic");
  fs::create_directories(w.root / "folder.heic");
  // Opening a pipe for reading normally blocks until a writer appears, so a store that simply
  // opened it would hang here.
  ASSERT_EQ(::mkfifo((w.root / "pipe.heic").c_str(), 0600), 0);
  testing::write_text(w.root / "clip.mp4", "movie");
  testing::write_text(w.root / "junk.heic", "not a photo at all");
  struct Case {
    Uuid id;
    Kind kind;
  };
  // The first three lead out of the root by climbing, by an absolute path and through a link. The
  // video is turned away by the kind in its row, the missing file has a row but nothing on disk,
  // and the last id has no row at all.
  const Case cases[] = {
      {w.add("../outside.heic"), Kind::Refused},
      {w.add((w.dir / "outside.heic").string()), Kind::Refused},
      {w.add("link.heic"), Kind::Refused},
      {w.add("folder.heic"), Kind::Refused},
      {w.add("pipe.heic"), Kind::Refused},
      {w.add("gone.heic"), Kind::Missing},
      {w.add("clip.mp4", std::nullopt, "video"), Kind::NotAStill},
      {w.add("junk.heic"), Kind::Undecodable},
      {*Uuid::parse("99999999-9999-4999-8999-999999999999"), Kind::NoAsset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.to_string());
    auto got = w.view(c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
  }
  EXPECT_EQ(w.store->renders(), 1u);  // only the junk was read and tried
}

TEST(ViewEdge, RoundsUpToAStepAndReachesFullSizeAtThePhotosOwn) {
  struct Case {
    std::uint32_t requested, longer, edge;
  };
  // A result of 0 means full size. 1920 goes up to 2048 and 2049 to 2560, while 3840 of a 4032
  // photo becomes 0 because its next step would reach the photo's own size. A longer side of 0
  // sets no such limit: 1920 still gives 2048, and requests beyond the largest step give 0.
  const Case cases[] = {
      {0, 4032, 0},     {1, 4032, 512},      {1920, 4032, 2048}, {2048, 4032, 2048}, {2049, 4032, 2560},
      {3840, 4032, 0},  {4032, 4032, 0},     {1920, 0, 2048},    {16000, 0, 0},      {4000000000u, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(view_edge(c.requested, c.longer), c.edge) << c.requested << " of " << c.longer;
}

}  // namespace
}  // namespace vornelic::view_image
