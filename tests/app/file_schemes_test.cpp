// The asset and thumbnail schemes on a real library made by library_create,
// with files, links and a pipe placed around it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/commands/thumbs.h"
#include "app/file_schemes.h"
#include "app/state.h"
#include "core/library/library_boot.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/thumb_cache/webp_codec.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/library_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::app::file_schemes {
namespace {

namespace fs = std::filesystem;
using vornelic::testing::write_text;

// 64 hex digits are the length parse_thumb_path accepts as a hash; a name with 63 is refused
// further down.
const std::string kHex(64, 'a');

// What the page's convertFileSrc makes: the path as one encoded component.
std::string url(std::string_view scheme, std::string_view path) {
  // With an empty scheme this prefix is "://localhost/", 13 characters long, which is what the
  // substr(13) in the loopback host row cuts off to keep just the encoded path.
  std::string out = std::string(scheme) + "://localhost/";
  // The bytes must be unsigned: isalnum is undefined for negative values, and the shift below
  // needs 0 to 255 to index the digit table.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      // A slash is 0x2F, so the high half gives '2' and the low half 15 gives 'F', making "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string bytes_of(const Response& r) {
  // A reply carries its bytes either in body or as an open file with an offset and a length. For
  // the range "bytes=7-" of a ten-byte file the part read here is the three bytes from offset 7.
  if (!r.file) return r.body;
  std::string out(r.file->length(), '\0');
  ssize_t n = ::pread(r.file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset()));
  // A short read trims the string and a failed one empties it, so either shows up as a body
  // mismatch in the test.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Member order matters: device and root are built from dir, and host keeps a pointer to
// device.context, so each must be declared after what it uses. The temp folder comes first and is
// therefore removed last.
struct Fixture {
  vornelic::testing::TempDir dir;
  vornelic::testing::TestDevice device = vornelic::testing::make_device(dir / "local");
  vornelic::testing::FakeHost host{&device.context};
  LibraryState state{AppConfig{}, std::nullopt};
  fs::path root = dir / "lib";

  Fixture() {
    auto created = library::library_boot::library_create(root, host);
    // An ASSERT macro returns from the function, which a constructor does not allow, so a failure
    // is only recorded here and the setup goes on.
    EXPECT_TRUE(created) << (created ? "" : created.error());
    // The state starts without a library; the one just created is taken from the host and shared
    // with it.
    state.set_library(host.current);
    write_text(root / "photo.jpg", "0123456789");
    write_text(root / "IMG_1.JPG", "jpeg");
    write_text(root / "sub dir/clip.mp4", "movie bytes");
    write_text(root / "notes.xyz", "?");
    write_text(root / ".vornelic/thumbnails/aa" / (kHex + ".512.webp"), "RIFFthumb");
    // An empty thumbnail exists on disk but cannot be served, which gives the 500 row of the
    // thumbnail test.
    write_text(root / ".vornelic/thumbnails/aa" / (kHex + ".256.webp"), "");
    write_text(root / ".vornelic/faces/aa/face.webp", "RIFFface");
    write_text(root / ".vornelic/proxies/aa" / (kHex + ".mp4"), "proxy");
    write_text(root / ".vornelic/proxies/aa" / (kHex + ".mp4.tmp-1"), "half");
    write_text(dir / "outside.jpg", "secret");
    write_text(dir / "outside/inner.webp", "secret");
    // The folder "lib2" begins with the root's own name, so a check that compares bare string
    // prefixes without a separator would let it through.
    write_text(dir / "lib2/a.jpg", "neighbour");
    // These links have names inside the root but targets outside it, so the path text alone cannot
    // tell that they must be refused.
    fs::create_symlink(dir / "outside.jpg", root / "link.jpg");
    fs::create_symlink(dir / "outside", root / "linked");
    fs::create_symlink(dir / "outside", root / ".vornelic/thumbnails/cd");
    // Opening a pipe for reading normally blocks until a writer comes, so a handler that opened
    // this one would hang the test.
    EXPECT_EQ(::mkfifo((root / "pipe.mp4").c_str(), 0600), 0);
  }

  // Searches the device's folder, which lies beside the library root, for the real catalog. If
  // none is found the failure is recorded and an empty path returned.
  std::string catalog_file() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir / "local"))
      if (entry.path().filename() == "catalog.db") return entry.path().string();
    ADD_FAILURE() << "no catalog";
    return {};
  }
};

TEST(AssetScheme, ServesLibraryFilesAndRefusesEverythingElse) {
  Fixture f;
  const std::string r = f.root.string();
  struct Case {
    std::string uri;
    int status;
    std::string_view type;
    std::string_view body;
  };
  // Doubled slashes are accepted, but ".." is refused even where it would lead back into the root,
  // as in "/sub dir/../photo.jpg". The root itself gives 403, while a folder inside it gives 404.
  // In the first malformed row "%2" runs into the path's first letter: a root under /tmp yields
  // "%2tmp", which is no valid escape.
  const Case cases[] = {
      {url("asset", r + "/photo.jpg"), 200, "image/jpeg", "0123456789"},
      {url("asset", r + "/IMG_1.JPG"), 200, "image/jpeg", "jpeg"},
      {url("asset", r + "/sub dir/clip.mp4"), 200, "video/mp4", "movie bytes"},
      {url("asset", r + "//sub dir//clip.mp4"), 200, "video/mp4", "movie bytes"},
      {url("asset", r + "/photo.jpg") + "?t=1#x", 200, "image/jpeg", "0123456789"},
      // The path with its slashes left as they are, and the loopback host form.
      {"asset://localhost/" + r + "/photo.jpg", 200, "image/jpeg", "0123456789"},
      {"http://asset.localhost/" + url("", r + "/photo.jpg").substr(13), 200, "image/jpeg", "0123456789"},
      {url("asset", r + "/notes.xyz"), 200, "application/octet-stream", "?"},
      {url("asset", r + "/.vornelic/thumbnails/aa/" + kHex + ".512.webp"), 200, "image/webp", "RIFFthumb"},
      {url("asset", r + "/.vornelic/faces/aa/face.webp"), 200, "image/webp", "RIFFface"},
      {url("asset", r + "/.vornelic/proxies/aa/" + kHex + ".mp4"), 200, "video/mp4", "proxy"},
      // Outside the root, by name, by "..", by a neighbour sharing the prefix, by links.
      {url("asset", (f.dir / "outside.jpg").string()), 403, "", ""},
      {url("asset", r + "/../outside.jpg"), 403, "", ""},
      {url("asset", r + "/sub dir/../photo.jpg"), 403, "", ""},
      {url("asset", r + "2/a.jpg"), 403, "", ""},
      {url("asset", r + "/link.jpg"), 403, "", ""},
      {url("asset", r + "/linked/inner.webp"), 403, "", ""},
      {url("asset", r), 403, "", ""},
      {url("asset", "photo.jpg"), 403, "", ""},
      // The hidden folder beyond thumbnails, faces and finished proxies, and the catalog.
      {url("asset", r + "/.vornelic/library.json"), 403, "", ""},
      {url("asset", r + "/.vornelic/proxies/aa/" + kHex + ".mp4.tmp-1"), 403, "", ""},
      {url("asset", r + "/.vornelic/thumbnails/cd/inner.webp"), 403, "", ""},
      {url("asset", f.catalog_file()), 403, "", ""},
      // Malformed escapes and an embedded NUL never reach the file system.
      {"asset://localhost/" + std::string("%2").append(r.substr(1)) + "%2Fphoto.jpg", 403, "", ""},
      {"asset://localhost/%2F" + r.substr(1) + "%2Fphoto.jpg%zz", 403, "", ""},
      {"asset://localhost/%2F" + r.substr(1) + "%2Fphoto.jpg%00.mp4", 403, "", ""},
      {"asset://localhost/%2F" + r.substr(1) + "%2Fphoto.jpg%", 403, "", ""},
      // A pipe is never opened for reading; folders and missing files are 404.
      {url("asset", r + "/pipe.mp4"), 403, "", ""},
      {url("asset", r + "/sub dir"), 404, "", ""},
      {url("asset", r + "/missing.jpg"), 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Response got = serve_asset(f.state, c.uri, std::nullopt);
    EXPECT_EQ(got.status, c.status);
    // The web process's media player gets the same answer.
    auto opened = open_asset(f.state, c.uri);
    // open_asset returns either an opened file or a status as its error, so success is mapped to
    // 200 to compare both entry points against one column.
    EXPECT_EQ(opened ? 200 : opened.error(), c.status);
    // Checked before the branch, so refusals must carry the header as well as served files.
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "vornelic://app");
    if (c.status == 200) {
      EXPECT_EQ(got.content_type, c.type);
      EXPECT_EQ(bytes_of(got), c.body);
      EXPECT_EQ(got.header("Accept-Ranges"), "bytes");
    } else {
      // A refusal must hand over neither an open file nor any text, and must not be cached, since
      // a missing file may exist at the next request.
      EXPECT_FALSE(got.file.has_value());
      EXPECT_TRUE(got.body.empty());
      EXPECT_EQ(got.header("Cache-Control"), "no-store");
    }
  }
}

TEST(AssetScheme, RangesOfOneFile) {
  Fixture f;
  // Each digit equals its own offset, so an expected body shows at once which bytes were read.
  const std::string uri = url("asset", f.root.string() + "/photo.jpg");  // "0123456789"
  struct Case {
    std::optional<std::string_view> range;
    int status;
    std::string_view content_range;
    std::string_view body;
  };
  // Ends past the file are clamped: "8-999" becomes 8-9, and a suffix of 100 covers all ten bytes
  // yet is still a 206. A start of 10 is one past the last offset and gives 416. The twenty-digit
  // start does not fit in 64 bits, so it counts as malformed and gets the whole file instead of a
  // 416.
  const Case cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-999", 206, "bytes 8-9/10", "89"},
      {" Bytes = 9-9 ", 206, "bytes 9-9/10", "9"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      // Not one valid byte range: the whole file.
      {"bytes=5-2", 200, "", "0123456789"},
      {"bytes=0-1,4-5", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes=abc", 200, "", "0123456789"},
      {"bytes=99999999999999999999-", 200, "", "0123456789"},
      {std::nullopt, 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range.value_or("(none)")));
    Response got = serve_asset(f.state, uri, c.range);
    EXPECT_EQ(got.status, c.status);
    // A missing header reads as an empty string, which is what the 200 rows expect.
    EXPECT_EQ(got.header("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(bytes_of(got), c.body);
  }
  // An empty file has no satisfiable range but is served whole.
  write_text(f.root / "empty.mp4", "");
  const std::string empty = url("asset", f.root.string() + "/empty.mp4");
  // With a length of 0 even offset 0 is past the end.
  EXPECT_EQ(serve_asset(f.state, empty, "bytes=0-").status, 416);
  EXPECT_EQ(serve_asset(f.state, empty, std::nullopt).status, 200);
}

TEST(ThumbScheme, ServesThumbnailsAndFaceCropsOnly) {
  Fixture f;
  const std::string r = f.root.string();
  const std::string thumbs = r + "/.vornelic/thumbnails";
  struct Case {
    std::string uri;
    int status;
    std::string_view body;
  };
  // This scheme is narrower than the asset scheme: photos and finished proxies, which that one
  // serves, are 403 here. The 1024 row is 404 because its place is allowed but no such file
  // exists.
  const Case cases[] = {
      {url("vornelic-thumb", thumbs + "/aa/" + kHex + ".512.webp"), 200, "RIFFthumb"},
      {url("vornelic-thumb", r + "/.vornelic/faces/aa/face.webp"), 200, "RIFFface"},
      {"vornelic-thumb://localhost/" + r + "/.vornelic/faces/aa/face.webp", 200, "RIFFface"},
      {url("vornelic-thumb", thumbs + "/aa/" + kHex + ".1024.webp"), 404, ""},
      {url("vornelic-thumb", thumbs + "/aa/" + kHex + ".256.webp"), 500, ""},  // empty file: a read failure
      {url("vornelic-thumb", thumbs), 403, ""},
      {url("vornelic-thumb", thumbs + "/cd/inner.webp"), 403, ""},  // link out of the library
      {url("vornelic-thumb", thumbs + "/../../photo.jpg"), 403, ""},
      {url("vornelic-thumb", r + "/photo.jpg"), 403, ""},
      {url("vornelic-thumb", r + "/.vornelic/library.json"), 403, ""},
      {url("vornelic-thumb", r + "/.vornelic/proxies/aa/" + kHex + ".mp4"), 403, ""},
      {url("vornelic-thumb", (f.dir / "outside/inner.webp").string()), 403, ""},
      {"vornelic-thumb://localhost/%2F" + thumbs.substr(1) + "%2Faa%2F" + kHex + "%2G512.webp", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The local string thumbs does not hide the namespace, because a name before "::" is looked up
    // among namespaces and types only.
    Response got = thumbs::protocol_handler(f.state, c.uri);
    EXPECT_EQ(got.status, c.status);
    // Compared directly and not through bytes_of, because thumbnails come back in the body and not
    // as an open file.
    EXPECT_EQ(got.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(got.content_type, "image/webp");
      // Only failures forbid caching, so a thumbnail that turns up later is not masked by a stored
      // 404.
      EXPECT_FALSE(got.header("Cache-Control"));
    } else {
      EXPECT_EQ(got.header("Cache-Control"), "no-store");
    }
  }
}

TEST(ThumbScheme, AMissing512ThumbnailOfAPhotoIsMadeAgain) {
  Fixture f;
  // A folder of its own for the image tool, so its files do not mix with the library's.
  vornelic::testing::TempDir tools;
  // 400 x 200, left half red, right half blue, stored on its side (orientation 6).
  const std::string jpeg = vornelic::testing::convert_to(
      tools, "wide.jpg", {"-size", "200x200", "xc:red", "xc:blue", "+append", "-quality", "95"});
  write_text(f.root / "photos/wide.jpg", jpeg);
  write_text(f.root / "clips/clip.mp4", "not really a movie");
  // These hashes are of plain words, not of the files written above. The photo's thumbnail is
  // still made, so what counts is that the hash in the URL matches the asset's row.
  const auto photo = hash::ContentHash::of_bytes("photo"), video = hash::ContentHash::of_bytes("video"),
             stray = hash::ContentHash::of_bytes("stray");
  auto& pool = *f.host.current->pool;
  vornelic::testing::insert_asset(pool, {.id = "11111111-1111-4111-8111-111111111111", .original_path = "photos/wide.jpg",
                                         .hash = photo, .filename = "wide.jpg"});
  // Orientation 6 means a quarter turn clockwise for display; the upright size and colours checked
  // at the end depend on this row.
  vornelic::testing::exec_sql(pool, "UPDATE assets SET orientation = 6 WHERE id = '11111111-1111-4111-8111-111111111111'");
  vornelic::testing::insert_asset(pool, {.id = "22222222-2222-4222-8222-222222222222", .kind = "video",
                                         .original_path = "clips/clip.mp4", .hash = video, .filename = "clip.mp4"});
  // Builds the name with the library's own thumbnail_path, so the request and the file written
  // later agree on the place.
  auto thumb_url = [&](const hash::ContentHash& h, std::uint32_t size) {
    return url("vornelic-thumb", library::thumbnail_path(f.root, h, size).string());
  };
  // Created before the first request so that the counts below cover every row.
  vornelic::testing::LogCapture log;

  struct Case {
    std::string uri;
    int status;
  };
  // These run before the 512 request for the photo, while no thumbnail of it exists.
  const Case refused[] = {
      {thumb_url(stray, 512), 404},                                          // no asset has this content
      {thumb_url(photo, 256), 404},                                          // only 512 is made again
      {url("vornelic-thumb", (f.root / ".vornelic/faces/ab/gone.webp").string()), 404},  // nor face crops
      {thumb_url(video, 512), 404},                                          // a video's frame comes from the page
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.uri);
    Response got = thumbs::protocol_handler(f.state, c.uri);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(got.header("Cache-Control"), "no-store");
  }
  EXPECT_FALSE(fs::exists(library::thumbnail_path(f.root, photo, 256)));
  // Just one of the four rows logs a failed attempt, the video; the others are turned down without
  // this message.
  EXPECT_EQ(log.count("could not generate a missing thumbnail"), 1);
  EXPECT_EQ(log.count("cannot decode a video as an image"), 1);

  Response made = thumbs::protocol_handler(f.state, thumb_url(photo, 512));
  // ASSERT stops here on failure, since decoding an empty body below would only add noise.
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.content_type, "image/webp");
  const fs::path written = library::thumbnail_path(f.root, photo, 512);
  ASSERT_TRUE(fs::exists(written));
  // The reply and the stored file must be the same bytes, so a first and a later request show the
  // same picture.
  EXPECT_EQ(vornelic::testing::read_text(written), made.body);
  auto image = thumb_cache::decode_webp(made.body);
  ASSERT_TRUE(image);
  // The 400 x 200 picture becomes 200 x 400 when turned, and as both sides are within 512 no
  // scaling takes place.
  EXPECT_EQ(image->width, 200u);  // turned upright, never enlarged
  EXPECT_EQ(image->height, 400u);
  // Rows 0 to 199 come from the red half and 200 to 399 from the blue one, so both samples lie
  // well away from the seam. The limit of 200 instead of 255 leaves room for compression loss.
  EXPECT_GT(image->pixel(100, 80)[0], 200);  // the left (red) half is now on top
  EXPECT_GT(image->pixel(100, 320)[2], 200);
  // Served as it is from now on.
  EXPECT_EQ(thumbs::protocol_handler(f.state, thumb_url(photo, 512)).body, made.body);
}

TEST(ThumbScheme, ThumbnailNamesGiveTheirHashAndSize) {
  const std::string hex(64, 'b');
  struct Case {
    std::string key;
    std::optional<std::uint32_t> size;
  };
  // The folder name is not compared with the hash, so "zz" passes, but exactly one folder must
  // stand between "thumbnails" and the file. The size must fit in 32 bits: 4294967295 is the
  // largest value and one more is refused. A leading plus is accepted, a minus is not.
  const Case cases[] = {
      {"thumbnails/bb/" + hex + ".512.webp", 512},
      {"thumbnails/zz/" + hex + ".+256.webp", 256},
      {"thumbnails/bb/" + hex + ".4294967295.webp", 4294967295u},
      {"thumbnails/bb/" + hex + ".4294967296.webp", std::nullopt},
      {"thumbnails/bb/" + hex + ".-1.webp", std::nullopt},
      {"thumbnails/bb/" + hex + ".512.png", std::nullopt},
      {"thumbnails/bb/" + hex + "512.webp", std::nullopt},
      {"thumbnails/bb/" + hex.substr(1) + ".512.webp", std::nullopt},
      {"faces/bb/" + hex + ".512.webp", std::nullopt},
      {"thumbnails/" + hex + ".512.webp", std::nullopt},
      {"thumbnails/bb/cc/" + hex + ".512.webp", std::nullopt},
      {"thumbnails/bb/.webp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = thumbs::parse_thumb_path(c.key);
    // Stops on a mismatch, so c.size is only dereferenced below when it holds a value.
    ASSERT_EQ(parsed.has_value(), c.size.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->size, *c.size);
      EXPECT_EQ(parsed->hash.to_hex(), hex);
    }
  }
}

TEST(FileSchemes, NoLibraryOpenIsNotFound) {
  // Without a library there is no root to compare with, so both schemes answer 404 and not the 403
  // of a path outside the library.
  LibraryState state{AppConfig{}, std::nullopt};
  Response asset = serve_asset(state, "asset://localhost/%2Ftmp%2Fa.jpg", std::nullopt);
  Response thumb = thumbs::protocol_handler(state, "vornelic-thumb://localhost/%2Ftmp%2F.vornelic%2Fthumbnails%2Fa.webp");
  for (const Response* r : {&asset, &thumb}) {
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
  }
}

TEST(FileSchemes, UriPathAndDecoding) {
  // uri_path drops the query and fragment but leaves the escapes alone; decoding is a separate
  // step, so an encoded "?" in a file name is not taken for the start of a query.
  EXPECT_EQ(uri_path("asset://localhost/%2Fa%2Fb?x#y"), "/%2Fa%2Fb");
  EXPECT_EQ(uri_path("vornelic-thumb://localhost"), "/");
  EXPECT_EQ(uri_path("asset:/a/b"), "/a/b");
  // The path is "/%2Fa..." before decoding; the slash after the host is dropped, so the result
  // starts with one slash and not two. The two escaped bytes of "é" come out as its UTF-8 form.
  EXPECT_EQ(requested_file("asset://localhost/%2Fa%20b%2F%C3%A9.jpg"), "/a b/\xC3\xA9.jpg");
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  // The last entry needs its explicit length of 3, because a view made from the bare literal would
  // end at the NUL and hold just "a".
  for (std::string_view bad : {std::string_view("%"), std::string_view("%4"), std::string_view("%G0"), std::string_view("a%0"), std::string_view("%00"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(percent_decode(bad)) << bad;
}

}  // namespace
}  // namespace vornelic::app::file_schemes
