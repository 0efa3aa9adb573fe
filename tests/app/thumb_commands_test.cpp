// The thumbnail storage commands through the dispatcher, on libraries made by
// library_create on a local and on a network volume (through the volume probe).
#include <gtest/gtest.h>

#include <future>

#include "app/bridge_message.h"
#include "core/library/library.h"
#include "core/library/paths.h"
#include "core/thumb_cache/thumb_store.h"
#include "core/thumb_cache/webp_codec.h"
#include "tests/app/home_harness.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/image_fixtures.h"

namespace vornelic::app {
namespace {

namespace fs = std::filesystem;
using Harness = testing::HomeHarness;

// Keeps a string reply free of JSON quotes, so that error texts and dumped objects can be compared
// with plain literals.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

// A piece of an object, not JSON by itself: the tests put the other members and the opening brace
// before it and close the brace after it. It fixes the order of the offered sizes too.
constexpr std::string_view kOptions = R"("capacity_options_bytes":[1000000000,2000000000,5000000000,10000000000])";

// The harness has to stay the first member, because the device is built inside its directory, and
// members are initialised in the order they are declared.
struct World {
  Harness h;
  vornelic::testing::TestDevice device = vornelic::testing::make_device(h.dir / "local");

  // The volume type is set before library_create, so the library is made on the kind of volume the
  // test asks for. Fatal gtest assertions cannot be used in a constructor, so a failed creation is
  // only recorded here and the test body still starts.
  explicit World(bool network) {
    if (network) device.volume->type = 0x6969;  // NFS
    h.state.set_device(device.context);
    auto created = h.call("library_create", R"({"path": null})");
    EXPECT_TRUE(created.ok) << text_of(created);
  }
  std::shared_ptr<library::Library> library() const { return h.state.library(); }
  // Writes raw bytes, not a real image, at a key relative to the library's hidden folder. A cached
  // copy is looked for under the same key below cache_dir().
  fs::path put_thumb(const std::string& key, const std::string& bytes) const {
    const fs::path path = library()->root / ".vornelic" / key;
    fs::create_directories(path.parent_path());
    vornelic::testing::write_text(path, bytes);
    return path;
  }
  fs::path cache_dir() const { return library()->thumbs->cache_dir(); }
};

// The arguments in every row are well formed, so the missing library is the one thing left to
// refuse.
TEST(ThumbCommands, WithoutALibrary) {
  Harness h;
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"thumb_storage_status", "{}"},
           {"thumb_storage_set_capacity", R"({"capacityBytes": 1000000000})"},
           {"thumbs_prefetch", R"({"paths": []})"},
           {"library_assets_missing_video_thumbs", "{}"},
           {"library_asset_set_video_thumbs", R"({"assetId": "67e55044-10b1-426f-9247-bb680e5fe0c8", "payload": []})"}}) {
    auto reply = h.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(text_of(reply), "no library is currently open") << name;
  }
}

TEST(ThumbCommands, ALocalLibraryKeepsNoCache) {
  World w(false);
  auto status = w.h.call("thumb_storage_status");
  ASSERT_TRUE(status.ok) << text_of(status);
  // No capacity was ever set here, so 2000000000 is the default.
  EXPECT_EQ(text_of(status),
            std::string(R"({"volume_kind":"local","used_bytes":0,"capacity_bytes":2000000000,)") +
                std::string(kOptions) + "}");
  const fs::path thumb = w.put_thumb("thumbnails/ab/x.512.webp", "webp");
  // Passing the path through Json quotes and escapes it, which joining it in as plain text would
  // not do.
  auto prefetched = w.h.call("thumbs_prefetch", R"({"paths": [)" + Json(thumb.string()).dump() + "]}");
  ASSERT_TRUE(prefetched.ok) << text_of(prefetched);
  EXPECT_TRUE(prefetched.value.is_null());
  // Prefetching on a local library succeeds without doing anything: not even the cache folder is
  // created.
  EXPECT_FALSE(fs::exists(w.cache_dir()));
}

// The refusal comes first, while the settings are still untouched, so that its checks can tell an
// unset capacity from one that was set and put back.
TEST(ThumbCommands, ANetworkLibraryCachesWhatIsPrefetchedAndTakesOnlyOfferedCapacities) {
  World w(true);
  // 3000000000 lies between two offered sizes, 2000000000 and 5000000000. It is refused and not
  // rounded to either.
  auto refused = w.h.call("thumb_storage_set_capacity", R"({"capacityBytes": 3000000000})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused), "3000000000 bytes is not an offered size of the thumbnail cache");
  // Neither place that holds the capacity may change on a refusal: the stored device setting stays
  // absent and the running store keeps its default.
  EXPECT_FALSE(w.library()->device_settings.get("thumb_cache.capacity_bytes"));
  EXPECT_EQ(w.library()->thumbs->capacity_bytes(), 2'000'000'000u);

  const fs::path a = w.put_thumb("thumbnails/ab/a.512.webp", "aaaa");
  const fs::path face = w.put_thumb("faces/cd/c.f.webp", "ff");
  // Lies in the hidden folder but in neither the thumbnails nor the faces folder, so it must not
  // be cached.
  const fs::path elsewhere = w.library()->root / ".vornelic" / "library.json";
  Json paths = Json::array();
  // Two of the five paths are thumbnails. The last one begins with the thumbnails folder but leads
  // out of it through "..", so comparing the start of the text would not be enough to sort it out.
  // Paths that do not qualify are passed over and the call still succeeds.
  for (const auto& p : {a, face, elsewhere, fs::path("/etc/passwd"), w.library()->root / ".vornelic/thumbnails/../library.json"})
    paths.push_back(p.string());
  Json args = Json::object();
  args["paths"] = paths;
  auto prefetched = w.h.call("thumbs_prefetch", args.dump());
  ASSERT_TRUE(prefetched.ok) << text_of(prefetched);
  EXPECT_EQ(vornelic::testing::read_text(w.cache_dir() / "thumbnails/ab/a.512.webp"), "aaaa");
  EXPECT_EQ(vornelic::testing::read_text(w.cache_dir() / "faces/cd/c.f.webp"), "ff");
  EXPECT_FALSE(fs::exists(w.cache_dir() / "library.json"));

  auto set = w.h.call("thumb_storage_set_capacity", R"({"capacityBytes": 1000000000})");
  ASSERT_TRUE(set.ok) << text_of(set);
  // The 6 used bytes are the four of a.512.webp and the two of c.f.webp, so nothing else from the
  // list was counted. The reply already carries the new capacity.
  EXPECT_EQ(text_of(set), std::string(R"({"volume_kind":"network","used_bytes":6,"capacity_bytes":1000000000,)") +
                              std::string(kOptions) + "}");
  // The accepted size is both stored for the device and applied to the open store, with no need to
  // reopen the library.
  EXPECT_EQ(w.library()->device_settings.get("thumb_cache.capacity_bytes"), Json(1000000000ull));
  EXPECT_EQ(w.library()->thumbs->capacity_bytes(), 1'000'000'000u);
}

// The tiers the page rendered for a video, as the bridge carries them.
Json bytes_json(std::string_view bytes) {
  // Reading each byte as unsigned char matters: where char is signed, the first byte of a PNG,
  // 0x89, would otherwise be sent as -119 instead of 137.
  Json out = Json::array();
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

// Builds the object form of a tier. The stated width and height are free of what the bytes really
// hold, which lets the refusal cases state a wrong size.
Json tier(std::uint32_t size, std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  return Json{{"size", size}, {"bytes", bytes_json(bytes)}, {"width", width}, {"height", height}};
}

// Takes any JSON as payload, not just a list, and any text as id, so malformed calls can be built
// with it as well.
std::string set_args(std::string_view id, Json payload) {
  return Json{{"assetId", id}, {"payload", std::move(payload)}}.dump();
}

// A call whose arguments are read from text by the bridge's own reader (its
// integers are not those of the test's JSON parser).
Reply call_through_the_bridge(Harness& h, const std::string& name, const std::string& args) {
  // The name and the arguments are put into the message as text, so args must already be valid
  // JSON and name must need no escaping.
  auto message = bridge::read_command_message(R"({"cmd":")" + name + R"(","args":)" + args + "}");
  EXPECT_TRUE(message) << message.error();
  // The handler shares ownership of the promise, so it can reply at any later moment, from another
  // thread too. The get() below waits for that reply.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invocation inv{name, Payload(std::move(message->args)), h.view, [promise](Reply r) { promise->set_value(std::move(r)); }};
  EXPECT_TRUE(invoke_handler(h.services, std::move(inv)));
  return future.get();
}

// A local library with one asset for each rule of the missing list: plain videos, one in the
// trash, one that has a thumbnail, a photo and a live photo. The tools folder must be declared
// before png, whose initialiser writes into it.
struct VideoLibrary : World {
  vornelic::testing::TempDir tools;
  std::string png = vornelic::testing::convert_to(tools, "frame.png", {"-size", "320x180", "xc:orange"});
  static constexpr const char* kNewest = "00000000-0000-4000-8000-00000000000a";
  static constexpr const char* kOlder = "00000000-0000-4000-8000-00000000000b";
  static constexpr const char* kTied = "00000000-0000-4000-8000-00000000000c";
  static constexpr const char* kTrashed = "00000000-0000-4000-8000-00000000000d";
  static constexpr const char* kDone = "00000000-0000-4000-8000-00000000000e";
  static constexpr const char* kPhoto = "00000000-0000-4000-8000-00000000000f";
  static constexpr const char* kLive = "00000000-0000-4000-8000-000000000010";

  VideoLibrary() : World(false) {
    // The hash is taken from the id text, not from a file. That lets thumb_file() work out an
    // asset's thumbnail path from its id alone, and none of the originals need to exist.
    auto row = [](const char* id, const char* kind, std::int64_t imported_at) {
      vornelic::testing::AssetRow r;
      r.id = id;
      r.kind = kind;
      r.hash = hash::ContentHash::of_bytes(id);
      r.original_path = std::string("clips/") + id + (std::string_view(kind) == "video" ? ".mp4" : ".jpg");
      // Drops the six characters of "clips/", so "clips/<id>.mp4" gives the file name "<id>.mp4".
      r.filename = r.original_path.substr(6);
      r.imported_at = imported_at;
      return r;
    };
    // The assets that must stay off the list were imported at 40 to 70, later than the listed ones
    // at 20 and 30. If one slipped through, it would show up at the front.
    auto newest = row(kNewest, "video", 30);
    newest.mime_type = "video/mp4";
    auto trashed = row(kTrashed, "video", 40);
    trashed.deleted_at = 41;
    vornelic::testing::insert_assets(*library()->pool, {newest, row(kOlder, "video", 20), row(kTied, "video", 20),
                                                        trashed, row(kDone, "video", 50), row(kPhoto, "photo", 60),
                                                        row(kLive, "live_photo", 70)});
    // The row alone makes this video count as done; no file is written for it.
    vornelic::testing::exec_sql(*library()->pool,
                                "INSERT INTO thumbs (asset_id, size, path, width, height, generated_at) "
                                "VALUES (?1, 512, '.vornelic/thumbnails/x.512.webp', 10, 10, 1)",
                                {kDone});
  }
  fs::path thumb_file(const char* id, std::uint32_t size) const {
    return library::thumbnail_path(library()->root, hash::ContentHash::of_bytes(id), size);
  }
  std::string missing() {
    auto reply = h.call("library_assets_missing_video_thumbs");
    EXPECT_TRUE(reply.ok) << text_of(reply);
    return text_of(reply);
  }
  // The expected list entry of one video. The original path is stored relative to the library but
  // reported in full, and an unknown MIME type is given as null.
  std::string listed(const char* id, const char* mime = nullptr) const {
    return Json(nlohmann::ordered_json{{"id", id},
                                       {"original_path", (library()->root / "clips" / (std::string(id) + ".mp4")).string()},
                                       {"mime_type", mime ? nlohmann::ordered_json(mime) : nlohmann::ordered_json()}})
        .dump();
  }
};

TEST(VideoThumbCommands, ListsLiveVideosWithoutThumbnailsNewestFirst) {
  VideoLibrary w;
  // The video imported at 30 comes first. The two imported at 20 follow in the order of their ids.
  EXPECT_EQ(w.missing(), "[" + w.listed(VideoLibrary::kNewest, "video/mp4") + "," + w.listed(VideoLibrary::kOlder) + "," +
                             w.listed(VideoLibrary::kTied) + "]");
}

TEST(VideoThumbCommands, RefusedCallsWriteNothing) {
  VideoLibrary w;
  // Nothing stands between "at" and the colon because these errors name no path.
  const std::string at = "io error at : ";
  std::string bomb = w.png;  // its header claims 20000 x 20000 pixels
  // In a PNG the width and height are big-endian 32-bit numbers at bytes 16 to 23, and 0x4e20 is
  // 20000. The length 8 has to be given because the literal starts with a zero byte and would
  // otherwise end there.
  bomb.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8));
  // Its tier states the true 1024 x 576, so it passes the comparison with the stated size and
  // fails on the 512 limit alone.
  const std::string big = vornelic::testing::convert_to(w.tools, "big.png", {"-size", "1024x576", "xc:teal"});
  const std::string invalid = "invalid args `payload` for command `library_asset_set_video_thumbs`: ";
  // The error is matched as a prefix, since the decoder's own words follow in the damaged PNG
  // case.
  struct Case {
    std::string label;
    std::string id;
    Json payload;
    std::string error;
  };
  // The rows also pin the order of the checks. A live photo is refused even with an empty list, so
  // the kind is looked at before the tiers. The huge header is answered with the size mismatch and
  // not a decode error, so sizes are compared before pixels are decoded. The first 60 bytes of a
  // PNG keep its signature and header, so that case gets as far as decoding.
  const std::vector<Case> cases{
      {"unknown id", "00000000-0000-4000-8000-0000000000ff", Json::array({tier(512, w.png, 320, 180)}),
       at + "no asset with id 00000000-0000-4000-8000-0000000000ff"},
      {"a photo", VideoLibrary::kPhoto, Json::array({tier(512, w.png, 320, 180)}),
       at + "set_video_thumbs called for kind=photo asset " + VideoLibrary::kPhoto},
      {"a live photo", VideoLibrary::kLive, Json::array(),
       at + "set_video_thumbs called for kind=live_photo asset " + VideoLibrary::kLive},
      {"not an image", VideoLibrary::kNewest, Json::array({tier(512, "not a picture", 320, 180)}),
       at + "the video thumbnail is neither PNG nor WebP"},
      {"a damaged png", VideoLibrary::kNewest, Json::array({tier(512, w.png.substr(0, 60), 320, 180)}),
       at + "the video thumbnail does not decode: "},
      {"a size other than stated", VideoLibrary::kNewest, Json::array({tier(512, w.png, 320, 200)}),
       at + "the video thumbnail is 320 x 180 pixels, not the 320 x 200 it states"},
      {"a header claiming a huge image", VideoLibrary::kNewest, Json::array({tier(512, bomb, 320, 180)}),
       at + "the video thumbnail is 20000 x 20000 pixels, not the 320 x 180 it states"},
      {"larger than a thumbnail", VideoLibrary::kNewest, Json::array({tier(512, big, 1024, 576)}),
       at + "a video thumbnail of 1024 x 576 pixels is not within 512 pixels"},
      {"one bad tier of two", VideoLibrary::kNewest,
       Json::array({tier(512, w.png, 320, 180), tier(256, "junk", 160, 90)}),
       at + "the video thumbnail is neither PNG nor WebP"},
      {"three elements", VideoLibrary::kNewest, Json::array({Json::array({512, bytes_json("x"), 320})}),
       invalid + "invalid length 3, expected struct VideoThumbPayload with 4 elements"},
      {"five elements", VideoLibrary::kNewest, Json::array({Json::array({512, bytes_json("x"), 320, 180, 1})}),
       invalid + "invalid length 5, expected struct VideoThumbPayload with 4 elements"},
      {"a missing member", VideoLibrary::kNewest, Json::array({Json{{"size", 512}, {"bytes", Json::array()}}}),
       invalid + "missing field `width`"},
      {"a byte above 255", VideoLibrary::kNewest, Json::array({Json::array({512, Json::array({256}), 1, 1})}),
       invalid + "invalid value: integer `256`, expected u8"},
      {"not a list", VideoLibrary::kNewest, Json{{"size", 512}}, invalid + "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = w.h.call("library_asset_set_video_thumbs", set_args(c.id, c.payload));
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(text_of(reply).starts_with(c.error)) << text_of(reply);
  }
  auto bad_id = w.h.call("library_asset_set_video_thumbs", set_args("not-a-uuid", Json::array()));
  EXPECT_FALSE(bad_id.ok);
  EXPECT_TRUE(text_of(bad_id).starts_with("invalid args `assetId` for command `library_asset_set_video_thumbs`: "))
      << text_of(bad_id);
  // One bad tier must keep the good one beside it off the disk too, so all tiers have to pass
  // before the first is written. Folders may exist; the iterator even needs the thumbnails folder
  // to be there, as it throws otherwise.
  for (const auto& entry : fs::recursive_directory_iterator(w.library()->root / ".vornelic/thumbnails"))
    EXPECT_TRUE(entry.is_directory()) << "written: " << entry.path();
  // The one row is the thumbnail that VideoLibrary itself inserted for kDone.
  EXPECT_EQ(vornelic::testing::query_int(*w.library()->pool, "SELECT COUNT(*) FROM thumbs"), 1);
}

TEST(VideoThumbCommands, TheFirstCompleteSetWinsAndIsStoredAsWebp) {
  VideoLibrary w;
  auto& pool = *w.library()->pool;
  // No tiers: nothing happens and the video stays listed.
  auto empty = w.h.call("library_asset_set_video_thumbs", set_args(VideoLibrary::kOlder, Json::array()));
  ASSERT_TRUE(empty.ok) << text_of(empty);
  // An empty list is a success for a video, unlike for a photo or live photo, where the kind is
  // refused first.
  EXPECT_EQ(text_of(empty), "[]");

  // Two tiers of one size: the second insert fails, no row is kept, the file stays.
  auto twice = w.h.call("library_asset_set_video_thumbs",
                        set_args(VideoLibrary::kOlder, Json::array({tier(512, w.png, 320, 180), tier(512, w.png, 320, 180)})));
  EXPECT_FALSE(twice.ok);
  EXPECT_TRUE(text_of(twice).starts_with("database error: ")) << text_of(twice);
  // The rows of one call stand or fall together: the first insert had worked and is taken back
  // with the second. Files are outside the database transaction, which is why the one below
  // remains.
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM thumbs WHERE asset_id = ?1", {VideoLibrary::kOlder}), 0);
  EXPECT_TRUE(fs::exists(w.thumb_file(VideoLibrary::kOlder, 512)));

  // The next call finds that file and records it with its own size; the array
  // form of a tier reads in the order size, bytes, width, height.
  const std::string small = vornelic::testing::convert_to(w.tools, "small.png", {"-size", "160x90", "xc:red"});
  // Kept to show that the next call does not rewrite the file.
  const std::string before = vornelic::testing::read_text(w.thumb_file(VideoLibrary::kOlder, 512));
  auto set = w.h.call("library_asset_set_video_thumbs",
                      set_args(VideoLibrary::kOlder, Json::array({Json::array({512, bytes_json(small), 160, 90})})));
  ASSERT_TRUE(set.ok) << text_of(set);
  // The call passes a valid 160 x 90 picture, but the row says 320 x 180. The file already on disk
  // wins, and its real size is recorded instead of the stated one, so row and file cannot
  // disagree.
  const std::string rows = nlohmann::ordered_json::array({nlohmann::ordered_json{
                                                              {"size", 512},
                                                              {"path", w.thumb_file(VideoLibrary::kOlder, 512).string()},
                                                              {"width", 320},
                                                              {"height", 180}}})
                               .dump();
  EXPECT_EQ(text_of(set), rows);
  EXPECT_EQ(vornelic::testing::read_text(w.thumb_file(VideoLibrary::kOlder, 512)), before);

  // A fresh video: the PNG the canvas gave is written as WebP.
  auto fresh = call_through_the_bridge(w.h, "library_asset_set_video_thumbs",
                                       set_args(VideoLibrary::kNewest, Json::array({tier(512, w.png, 320, 180)})));
  ASSERT_TRUE(fresh.ok) << text_of(fresh);
  // The input was a PNG, so decoding the stored file as WebP proves that it was converted and not
  // just copied under a .webp name.
  auto decoded = thumb_cache::decode_webp(vornelic::testing::read_text(w.thumb_file(VideoLibrary::kNewest, 512)));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->width, 320u);
  // The database keeps the path relative to the library folder, while the reply gives it in full.
  EXPECT_EQ(vornelic::testing::query_int(pool, "SELECT COUNT(*) FROM thumbs WHERE asset_id = ?1 AND path = ?2",
                                         {VideoLibrary::kNewest,
                                          w.thumb_file(VideoLibrary::kNewest, 512).lexically_relative(w.library()->root).string()}),
            1);

  // Later calls neither replace nor add tiers.
  auto later = w.h.call("library_asset_set_video_thumbs",
                        set_args(VideoLibrary::kOlder, Json::array({tier(256, small, 160, 90)})));
  ASSERT_TRUE(later.ok) << text_of(later);
  // The reply lists what is stored, not what was passed: a call with a 256 tier gets the existing
  // 512 row back.
  EXPECT_EQ(text_of(later), rows);
  EXPECT_FALSE(fs::exists(w.thumb_file(VideoLibrary::kOlder, 256)));

  // kOlder and kNewest have rows by now and have left the list; kTied was never given a tier.
  EXPECT_EQ(w.missing(), "[" + w.listed(VideoLibrary::kTied) + "]");
}

}  // namespace
}  // namespace vornelic::app
