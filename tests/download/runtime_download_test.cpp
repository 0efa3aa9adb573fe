// The inference runtime through the downloader: the archive fetched and proven,
// the library taken out of it and proven by its own digest, the archive gone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/download/model_catalogue.h"
#include "core/download/model_download.h"
#include "core/mlrt/runtime.h"
#include "tests/support/digest.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace vornelic::model_download {
namespace {

using testing::HttpAnswer;
using testing::HttpRequest;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::sha256_hex;

// Each test serves a freshly built archive from a local HTTP server, points the models URL
// variable at it and lets download_files install into an empty directory. The expected digests and
// sizes are computed from the very bytes served, so a run fails only where a test makes the
// package and the archive disagree. The checks then look at the directory, the events and the
// requests the server saw. Server and variable must stand before download_files is called, and
// they must outlive it.
constexpr const char* kMember = "onnxruntime-linux-x64-1.26.0/lib/libonnxruntime.so.1.26.0";

// An archive made by the system's own tools, holding `member` with `content`
// and a decoy beside it.
std::string make_archive(const TempDir& dir, bool zip, const std::string& member, const std::string& content) {
  const auto tree = dir / "tree";
  std::filesystem::create_directories((tree / member).parent_path());
  testing::write_text(tree / member, content);
  testing::write_text(tree / "README", "decoy");
  const auto out = dir / (zip ? "rt.zip" : "rt.tgz");
  if (zip) {
    // With `-c`, sys.argv[1] is the first argument after the script, so the archive, the tree and
    // the member arrive as plain arguments and need no quoting inside the Python text.
    testing::run_capture({"python3", "-c",
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "  z.write(sys.argv[2] + '/README', 'README')\n"
                          "  z.write(sys.argv[2] + '/' + sys.argv[3], sys.argv[3])\n",
                          out.string(), tree.string(), member});
  } else {
    // The names are stored with a leading `./`, which kMember lacks, so the tar case also needs
    // the installer to match a member across that difference. The zip branch stores the bare name.
    testing::run_capture({"tar", "-czf", out.string(), "-C", tree.string(), "./README", "./" + member});
  }
  return testing::read_text(out);
}

// Members are initialised in the order declared, and that order matters: the archive is built from
// `work` and `library`, and the variable needs the address of a running server. The server's
// handler captures `this`, so an object must stay where it was constructed.
struct Runtime {
  TempDir work;
  // The content is 300,003 bytes of nearly one letter and packs far smaller, so a total taken from
  // the library instead of the archive would show in the events.
  std::string library = std::string(300'000, 'L') + "elf";
  std::string archive;
  HttpServer http{[this](const HttpRequest&) { return HttpAnswer{200, archive, "application/octet-stream"}; }};
  ScopedEnv models{kModelsUrlVariable, http.base_url().c_str()};

  Runtime(bool zip, const std::string& member) : archive(make_archive(work, zip, member, library)) {}

  // The package asks for kMember whatever member the archive was built with, which is how a test
  // gets an archive without the library. `zip` must be the value given to the constructor, as it
  // sets the format flag.
  RuntimePackage package(bool zip) const {
    return RuntimePackage{zip ? "rt.zip" : "rt.tgz", std::string(kModelsEndpoint) + "/onnxruntime/rt",
                              sha256_hex(archive),           kMember,
                              "libonnxruntime.so",           sha256_hex(library),
                              archive.size(),                zip};
  }
};

// Progress events are dropped, leaving a short sequence that can be compared whole.
std::vector<std::string> events_of(std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (auto& e : all)
    if (e.find("\"progress\"") == std::string::npos) out.push_back(e);
  return out;
}

TEST(RuntimeDownload, InstallsTheLibraryFromATarOrZipArchiveAndRemovesTheArchive) {
  for (bool zip : {false, true}) {
    Runtime rt(zip, kMember);
    TempDir dir;
    std::vector<std::string> events;
    // The file list is empty, so the runtime package alone accounts for the one file announced in
    // the started event.
    ModelSet set{dir / "onnx", {}, rt.package(zip)};
    auto sink = [&](const DownloadEvent& e) { events.push_back(to_json(e).dump()); };
    ASSERT_TRUE(download_files(set, sink, compute::make_cancel_flag()).has_value()) << zip;
    EXPECT_EQ(testing::read_text(dir / "onnx" / "libonnxruntime.so"), rt.library);
    // Comparing the whole listing, not just looking for the library, is what shows that the
    // archive and the README were not left behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "onnx")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"libonnxruntime.so"}) << zip;
    EXPECT_EQ(events_of(events),
              (std::vector<std::string>{fmt::format(R"({{"type":"started","files":1,"total_bytes":{}}})", rt.archive.size()),
                                        R"({"type":"file_done","file":"libonnxruntime.so","skipped":false})",
                                        R"({"type":"finished"})"}))
        << zip;
    // The second run finds the library in place: it reports the file as skipped, and the server
    // still counts one request from both runs.
    events.clear();
    ASSERT_TRUE(download_files(set, sink, compute::make_cancel_flag()).has_value());
    EXPECT_EQ(events_of(events)[1], R"({"type":"file_done","file":"libonnxruntime.so","skipped":true})");
    EXPECT_EQ(rt.http.requests().size(), 1u);
  }
}

TEST(RuntimeDownload, AnArchiveWithoutTheLibraryOrWithAnotherOneFails) {
  {
    // The last part of this path equals the installed name, yet the install must fail, because the
    // member is looked up by its full path. The archive's own digest is right, so that check does
    // not end the run.
    Runtime rt(false, "other/libonnxruntime.so");
    TempDir dir;
    auto result = download_files(ModelSet{dir / "onnx", {}, rt.package(false)}, [](const DownloadEvent&) {},
                                 compute::make_cancel_flag());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_payload(result).dump(),
              fmt::format(R"({{"code":"checksum","file":"libonnxruntime.so","message":"the runtime archive does not contain `{}`"}})",
                          kMember));
    // This overload of is_empty throws when the path does not exist, so the directory must have
    // been created and hold nothing.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "onnx"));
  }
  {
    // Here the member is present and the archive's digest matches; only the digest expected of the
    // library is replaced, so the failure comes from the check after extraction.
    Runtime rt(false, kMember);
    auto package = rt.package(false);
    package.library_sha256 = std::string(64, '0');
    TempDir dir;
    auto result = download_files(ModelSet{dir / "onnx", {}, package}, [](const DownloadEvent&) {}, compute::make_cancel_flag());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FailureCode::checksum);
    EXPECT_EQ(result.error().file, "libonnxruntime.so");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "onnx"));
  }
}

// The real runtime through its own record (its digests and size given through
// the environment), packed into an archive laid out as the published one: the
// library under its versioned name with the usual links to it and the headers
// beside. What is installed passes the binding's load check.
TEST(RuntimeDownload, TheRuntimeRecordInstallsALoadableRuntimeOutOfAnArchiveOfThePublishedLayout) {
  TempDir work;
  const std::string library = testing::read_text(VORNELIC_TEST_ORT_LIBRARY);
  const auto top = work / "tree" / "onnxruntime-linux-x64-1.26.0";
  std::filesystem::create_directories(top / "lib");
  std::filesystem::create_directories(top / "include");
  testing::write_text(top / "include" / "onnxruntime_c_api.h", "/* header */");
  testing::write_text(top / "lib" / "libonnxruntime.so.1.26.0", library);
  // The link targets are relative, so they resolve inside `lib` wherever the tree is unpacked.
  // Only the versioned name carries the library's bytes; the other two are stored as links.
  std::filesystem::create_symlink("libonnxruntime.so.1.26.0", top / "lib" / "libonnxruntime.so.1");
  std::filesystem::create_symlink("libonnxruntime.so.1", top / "lib" / "libonnxruntime.so");
  const auto tgz = work / "rt.tgz";
  // Level 1 trades size for speed. The digest and size are taken from the result, so the level
  // does not affect the checks.
  testing::run_capture({"tar", "--use-compress-program=gzip -1", "-cf", tgz.string(), "-C", (work / "tree").string(),
                        "onnxruntime-linux-x64-1.26.0"});
  const std::string archive = testing::read_text(tgz);

  HttpServer http([&](const HttpRequest&) { return HttpAnswer{200, archive, "application/gzip"}; });
  ScopedEnv models{kModelsUrlVariable, http.base_url().c_str()};
  const std::string archive_sha = sha256_hex(archive), library_sha = sha256_hex(library);
  const std::string archive_size = std::to_string(archive.size());
  // These three must be set before runtime_package() is called below, as the record takes its
  // digests and size from them.
  ScopedEnv a("VORNELIC_RUNTIME_ARCHIVE_SHA256", archive_sha.c_str());
  ScopedEnv b("VORNELIC_RUNTIME_ARCHIVE_SIZE", archive_size.c_str());
  ScopedEnv c("VORNELIC_RUNTIME_LIBRARY_SHA256", library_sha.c_str());

  TempDir dir;
  std::vector<std::string> events;
  ModelSet set{dir / "onnx", {}, model_catalogue::runtime_package()};
  auto result = download_files(set, [&](const DownloadEvent& e) { events.push_back(to_json(e).dump()); },
                               compute::make_cancel_flag());
  ASSERT_TRUE(result.has_value()) << error_payload(result).dump();
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].path, "/onnxruntime/1.26.0/onnxruntime-linux-x64-1.26.0.tgz");
  const auto installed = dir / "onnx" / "libonnxruntime.so";
  // symlink_status does not follow links, so a link installed in place of the library would fail
  // here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(installed)));
  EXPECT_EQ(sha256_hex(testing::read_text(installed)), library_sha);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "onnx")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"libonnxruntime.so"});
  EXPECT_EQ(events_of(events),
            (std::vector<std::string>{fmt::format(R"({{"type":"started","files":1,"total_bytes":{}}})", archive.size()),
                                      R"({"type":"file_done","file":"libonnxruntime.so","skipped":false})",
                                      R"({"type":"finished"})"}));
  // This reads the unfiltered list: the progress event after the start names the archive being
  // fetched, while file_done names the library.
  EXPECT_NE(events[1].find(R"("file":"onnxruntime-linux-x64-1.26.0.tgz")"), std::string::npos) << events[1];

  auto runtime = mlrt::Runtime::load(installed);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_EQ((*runtime)->path(), installed);
  EXPECT_FALSE((*runtime)->version().empty());
}

}  // namespace
}  // namespace vornelic::model_download
