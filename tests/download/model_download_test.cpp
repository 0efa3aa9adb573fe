// The shared downloader against a local model server: installing, skipping,
// proving size and digest, servers that fail or stall, cancelling, and two
// downloads of one file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/download/model_download.h"
#include "core/download/model_store.h"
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

// Byte i is i * 131 mod 253, which begins 0, 131, 9. The content is the same on every run and
// repeats after 253 bytes, so slices of 100,000 bytes differ from their neighbours and a misplaced
// one would change the digest.
std::string payload(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * 131) % 253));
  return out;
}

// Collects the events of one download. The lock is needed because a test may read them from
// another thread while the download is still reporting.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> events;  // compact JSON
  EventSink sink() {
    // The sink holds a pointer to the recorder, which must therefore outlive the download it is
    // given to.
    return [this](const DownloadEvent& e) {
      std::lock_guard g(lock);
      events.push_back(to_json(e).dump());
    };
  }
  // How many progress events there are depends on how the body arrives. Without them the sequence
  // is fixed and can be compared exactly.
  std::vector<std::string> without_progress() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.find("\"progress\"") == std::string::npos) out.push_back(e);
    return out;
  }
  // Searches from the back and gives an empty string while there is no progress yet, which the
  // cancelling test uses to wait for the first bytes.
  std::string last_progress() {
    std::lock_guard g(lock);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->find("\"progress\"") != std::string::npos) return *it;
    return {};
  }
};

// The handler reads status and content at each request, so a test may change them after
// construction. Content has no lock and has to be set before the download begins.
struct Server {
  std::string content = payload(200'000);
  std::atomic<int> status{200};
  HttpServer http{[this](const HttpRequest&) { return HttpAnswer{status.load(), content, "application/octet-stream"}; }};
  // The added slashes must be stripped when the URL is built; the failure test compares the
  // resulting address in its messages.
  ScopedEnv models{kModelsUrlVariable, (http.base_url() + "//").c_str()};
};

// Makes a record that fits the content in digest and length. A test that wants a mismatch changes
// one field of it, so the failure has one cause.
ModelFile file_for(const std::string& name, const std::string& content) {
  return ModelFile{name, std::string(kModelsEndpoint) + "/test/" + name, sha256_hex(content), content.size()};
}

// Lists whatever is in the folder, temporary files included, and sorts it because a directory has
// no fixed order. It throws when the folder does not exist, so an empty result also means that the
// folder was created.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModelsUrl, TheVariableReplacesOnlyTheEndpoint) {
  const std::string url = std::string(kModelsEndpoint) + "/map/x.sqlite";
  {
    ScopedEnv unset(kModelsUrlVariable, nullptr);
    EXPECT_EQ(models_url(url), url);
  }
  // The trailing slashes are dropped and the path of the base is kept, so /base///  and
  // /map/x.sqlite join with a single slash.
  ScopedEnv set(kModelsUrlVariable, "http://127.0.0.1:8/base///");
  EXPECT_EQ(models_url(url), "http://127.0.0.1:8/base/map/x.sqlite");
  // A URL that does not begin with the endpoint is left as it is, even with the variable set.
  EXPECT_EQ(models_url("https://elsewhere.example/map/x.sqlite"), "https://elsewhere.example/map/x.sqlite");
}

TEST(ModelStore, DigestsCompareIgnoringCaseAndLength) {
  TempDir dir;
  testing::write_text(dir / "f", "abc");
  // Written out as a literal, so file_sha256 is checked against a fixed value and not against the
  // test's own digest helper.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(model_store::file_sha256(dir / "f").value(), digest);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(model_store::is_installed(dir / "f", upper));
  // Leaves 63 of the 64 digits. A digest of another length matches no file, even though all its
  // digits occur in the right one.
  EXPECT_FALSE(model_store::is_installed(dir / "f", digest.substr(1)));
  // A file that is not there counts as not installed and is not an error.
  EXPECT_FALSE(model_store::is_installed(dir / "missing", digest));
}

TEST(ModelDownload, InstallsVerifiedFilesAndSkipsInstalledOnes) {
  Server server;
  TempDir dir;
  // The models folder does not exist yet; the download has to create it.
  ModelSet set{dir / "models", {file_for("a.onnx", server.content)}};
  Recorder first;
  ASSERT_TRUE(download_files(set, first.sink(), compute::make_cancel_flag()).has_value());
  EXPECT_EQ(testing::read_text(dir / "models" / "a.onnx"), server.content);
  EXPECT_EQ(files_in(dir / "models"), std::vector<std::string>{"a.onnx"});  // no temporary file left
  EXPECT_EQ(first.without_progress(),
            (std::vector<std::string>{R"({"type":"started","files":1,"total_bytes":200000})",
                                      R"({"type":"file_done","file":"a.onnx","skipped":false})", R"({"type":"finished"})"}));
  // The last progress event must reach the full size, so a display that follows the events ends at
  // 200000 of 200000.
  EXPECT_EQ(first.last_progress(), R"({"type":"progress","file":"a.onnx","downloaded_bytes":200000,"total_bytes":200000})");

  Recorder second;
  ASSERT_TRUE(download_files(set, second.sink(), compute::make_cancel_flag()).has_value());
  EXPECT_EQ(second.without_progress()[1], R"({"type":"file_done","file":"a.onnx","skipped":true})");
  // One request for both runs together: the second run proved the installed file by its digest and
  // did not ask the server.
  EXPECT_EQ(server.http.requests().size(), 1u);

  Recorder none;
  // An empty set succeeds and still sends both its start and its finish, so a listener needs no
  // special case.
  ASSERT_TRUE(download_files(ModelSet{dir / "other", {}}, none.sink(), compute::make_cancel_flag()).has_value());
  EXPECT_EQ(none.events, (std::vector<std::string>{R"({"type":"started","files":0,"total_bytes":0})",
                                                   R"({"type":"finished"})"}));
}

TEST(ModelDownload, AChangedInstalledFileAndLeftoversAreReplaced) {
  Server server;
  TempDir dir;
  std::filesystem::create_directories(dir / "models");
  // The file is there under the right name but its digest is wrong, so it is downloaded again and
  // replaced, not skipped.
  testing::write_text(dir / "models" / "a.onnx", "an older file");
  testing::write_text(dir / "models" / "a.onnx.part", "crash leftover");
  // Both forms of leftover, .part and .part- with a suffix, must go. The one for b.onnx stays,
  // because cleaning up is limited to the file being downloaded and another download could own it.
  testing::write_text(dir / "models" / "a.onnx.part-0e4c", "crash leftover");
  testing::write_text(dir / "models" / "b.onnx.part", "another file's");
  Recorder r;
  ASSERT_TRUE(download_files(ModelSet{dir / "models", {file_for("a.onnx", server.content)}}, r.sink(),
                             compute::make_cancel_flag())
                  .has_value());
  EXPECT_EQ(testing::read_text(dir / "models" / "a.onnx"), server.content);
  EXPECT_EQ(files_in(dir / "models"), (std::vector<std::string>{"a.onnx", "b.onnx.part"}));
}

TEST(ModelDownload, FailuresNameTheirCauseAndLeaveTheInstalledFileAlone) {
  struct Case {
    const char* what;
    int status;
    // A function, not a finished record, so each case starts from a record that fits the content
    // served and then spoils what it needs to.
    std::function<ModelFile(const std::string&)> file;
    const char* code;
    std::string message_start;
  };
  const std::string good = payload(50'000);
  const Case cases[] = {
      {"404", 404, [](const std::string& c) { return file_for("m.onnx", c); }, "network", "responded 404 Not Found"},
      {"500", 500, [](const std::string& c) { return file_for("m.onnx", c); }, "network",
       "responded 500 Internal Server Error"},
      {"wrong digest", 200,
       [](const std::string& c) {
         // The size stays right, so the transfer runs to its end and the digest is what fails.
         auto s = file_for("m.onnx", c);
         s.sha256 = std::string(64, 'a');
         return s;
       },
       "checksum", "the downloaded file does not match the expected checksum (expected aaaa"},
      {"shorter than its record", 200,
       [](const std::string& c) {
         // The record asks for 50001 bytes and the server sends 50000. The short body is reported
         // by its size, which tells more than a digest that does not match.
         auto s = file_for("m.onnx", c);
         s.size_bytes += 1;
         return s;
       },
       "checksum", "the download has 50000 bytes where 50001 were expected"},
      {"longer than its record", 200,
       [](const std::string& c) {
         // With 49999 expected, the last byte sent is one too many.
         auto s = file_for("m.onnx", c);
         s.size_bytes -= 1;
         return s;
       },
       "checksum", "the download is longer than the expected 49999 bytes"},
  };
  for (const auto& c : cases) {
    Server server;
    server.content = good;
    server.status = c.status;
    TempDir dir;
    std::filesystem::create_directories(dir / "models");
    // This file does not match the record's digest, so the download is tried. It also shows later
    // whether a failure touched what was installed.
    testing::write_text(dir / "models" / "m.onnx", "installed before");
    Recorder r;
    auto result = download_files(ModelSet{dir / "models", {c.file(good)}}, r.sink(), compute::make_cancel_flag());
    ASSERT_FALSE(result.has_value()) << c.what;
    auto payload = error_payload(result);
    EXPECT_EQ(payload["code"], c.code) << c.what;
    EXPECT_EQ(payload["file"], "m.onnx") << c.what;
    const std::string message = payload["message"].get<std::string>();
    // The HTTP failures are compared in full, including the address that was asked. The checksum
    // messages are compared by their start, as the one for the digest goes on after the part given
    // in the table.
    if (c.status != 200) {
      EXPECT_EQ(message, server.http.base_url() + "/test/m.onnx " + c.message_start) << c.what;
    } else {
      EXPECT_TRUE(message.starts_with(c.message_start)) << c.what << ": " << message;
    }
    auto events = r.without_progress();
    EXPECT_EQ(events.back(), json::Value::object({{"type", "failed"}, {"file", "m.onnx"}, {"code", c.code},
                                                  {"message", message}})
                                 .dump())
        << c.what;
    EXPECT_EQ(testing::read_text(dir / "models" / "m.onnx"), "installed before") << c.what;
    // The earlier file is the sole entry, so the temporary file of the failed download was
    // removed.
    EXPECT_EQ(files_in(dir / "models"), std::vector<std::string>{"m.onnx"}) << c.what;
  }
}

TEST(ModelDownload, AnEndlessBodyStopsAtTheRecordsSize) {
  HttpServer http([](const HttpRequest&) {
    HttpAnswer a{200, "", "application/octet-stream"};
    a.stream = [](const testing::BodyWriter& write) {
      const std::string chunk(64 * 1024, 'e');
      // Runs until write reports failure, which happens once the client has hung up. Without the
      // client's own limit this test would not end.
      while (write(chunk)) {
      }
    };
    return a;
  });
  ScopedEnv models(kModelsUrlVariable, http.base_url().c_str());
  TempDir dir;
  Recorder r;
  // The body consists of the same letter as the record's content, so length is the one thing
  // wrong. Fifteen chunks of 65536 bytes make 983040, and the sixteenth passes the million.
  auto result = download_files(ModelSet{dir / "m", {file_for("p.sqlite", std::string(1'000'000, 'e'))}}, r.sink(),
                               compute::make_cancel_flag());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FailureCode::checksum);
  EXPECT_EQ(result.error().message, "the download is longer than the expected 1000000 bytes");
  EXPECT_TRUE(files_in(dir / "m").empty());
}

TEST(ModelDownload, WithoutALengthProgressCountsAgainstTheRecord) {
  const std::string content = payload(100'000);
  HttpServer http([&](const HttpRequest&) {
    // No length is announced, so the total of 100000 in the progress event can come from the
    // record alone.
    HttpAnswer a{200, "", "application/octet-stream"};
    a.stream = [&](const testing::BodyWriter& write) { write(content); };
    return a;
  });
  ScopedEnv models(kModelsUrlVariable, http.base_url().c_str());
  TempDir dir;
  Recorder r;
  ASSERT_TRUE(download_files(ModelSet{dir / "m", {file_for("p.sqlite", content)}}, r.sink(), compute::make_cancel_flag())
                  .has_value());
  EXPECT_EQ(r.last_progress(), R"({"type":"progress","file":"p.sqlite","downloaded_bytes":100000,"total_bytes":100000})");
}

// Half the body, then nothing until the server stops.
HttpAnswer stalling(const std::string& content) {
  HttpAnswer a{200, "", "application/octet-stream"};
  // Announces the whole length but sends half of it, so the client has reason to go on waiting.
  a.announced_length = content.size();
  // The content is copied into the stream, which runs after this function has returned.
  a.stream = [content](const testing::BodyWriter& write) {
    if (!write(content.substr(0, content.size() / 2))) return;
    while (write("")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  return a;
}

TEST(ModelDownload, ACancelEndsATransferThatReceivesNothing) {
  const std::string content = payload(100'000);
  HttpServer http([&](const HttpRequest&) { return stalling(content); });
  ScopedEnv models(kModelsUrlVariable, http.base_url().c_str());
  TempDir dir;
  Recorder r;
  auto cancel = compute::make_cancel_flag();
  std::thread canceller([&] {
    while (r.last_progress().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first progress shows that the transfer has begun, and the pause lets the rest of the
    // half arrive. The cancel then has to be noticed while the client waits for data, not on the
    // next piece received.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // now nothing arrives
    cancel->store(true);
  });
  auto result = download_files(ModelSet{dir / "m", {file_for("p.sqlite", content)}}, r.sink(), cancel);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_payload(result).dump(),
            R"({"code":"cancelled","file":"p.sqlite","message":"the download was cancelled"})");
  // A cancel is returned as an error but is not announced as a failed event. The events are read
  // without the lock here, which needs the join above.
  for (const auto& e : r.events) EXPECT_EQ(e.find("\"failed\""), std::string::npos) << e;
  EXPECT_TRUE(files_in(dir / "m").empty());
}

TEST(ModelDownload, StalledAndSilentServersEndAsNetworkFailures) {
  const std::string content = payload(100'000);
  HttpServer stall([&](const HttpRequest&) { return stalling(content); });
  HttpServer silent([](const HttpRequest&) {  // takes the request and never answers
    // Longer than the limit of one second set below, so the client gives up before an answer
    // comes.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return HttpAnswer{};
  });
  struct Case {
    HttpServer* server;
    const char* message_start;
  };
  // The message depends on how far the server got: a body that stopped midway was interrupted,
  // while a server that sent no answer could not be reached.
  for (const Case& c : {Case{&stall, "the download was interrupted: "}, Case{&silent, "could not reach "}}) {
    ScopedEnv models(kModelsUrlVariable, c.server->base_url().c_str());
    TempDir dir;
    Recorder r;
    DownloadLimits limits;
    limits.stall = std::chrono::milliseconds(1000);
    auto result = download_files(ModelSet{dir / "m", {file_for("p.sqlite", content)}}, r.sink(),
                                 compute::make_cancel_flag(), limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FailureCode::network);
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    EXPECT_TRUE(files_in(dir / "m").empty());
  }
}

// A server that drips a few bytes a second never stalls: the average rate's
// floor ends it as a network failure once the grace has passed.
TEST(ModelDownload, ADripBelowTheRateFloorEndsAsANetworkFailure) {
  const std::string content = payload(100'000);
  HttpServer drip([&](const HttpRequest&) {
    HttpAnswer a{200, "", "application/octet-stream"};
    a.announced_length = content.size();
    a.stream = [content](const testing::BodyWriter& write) {
      // Two bytes every 50 ms are at most 40 bytes a second, and the whole body would take over 40
      // minutes.
      for (std::size_t at = 0; at < content.size() && write(content.substr(at, 2)); at += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    return a;
  });
  ScopedEnv models(kModelsUrlVariable, drip.base_url().c_str());
  TempDir dir;
  Recorder r;
  DownloadLimits limits;
  // After the grace of 300 ms about 12 bytes have arrived, where the floor of 1000 a second asks
  // for some 300.
  limits.rate_grace = std::chrono::milliseconds(300);
  limits.min_average_bytes_per_s = 1000;
  auto result = download_files(ModelSet{dir / "m", {file_for("p.sqlite", content)}}, r.sink(),
                               compute::make_cancel_flag(), limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, FailureCode::network);
  EXPECT_TRUE(result.error().message.starts_with("the download is too slow: ")) << result.error().message;
  EXPECT_TRUE(files_in(dir / "m").empty());
}

TEST(ModelDownload, TwoDownloadsOfOneFileNeverWriteIntoEachOther) {
  const std::string content = payload(3'000'000);
  std::atomic<int> served{0};
  HttpServer http([&](const HttpRequest&) {
    ++served;
    HttpAnswer a{200, "", "application/octet-stream"};
    a.announced_length = content.size();
    a.stream = [&](const testing::BodyWriter& write) {  // slow enough for the second to arrive meanwhile
      // Thirty slices with a pause of 10 ms after each take at least 300 ms, which is the time the
      // two downloads have to overlap.
      for (std::size_t at = 0; at < content.size(); at += 100'000) {
        if (!write(std::string_view(content).substr(at, 100'000))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    return a;
  });
  ScopedEnv models(kModelsUrlVariable, http.base_url().c_str());
  TempDir dir;
  ModelSet set{dir / "m", {file_for("p.sqlite", content)}};
  Recorder a, b;
  // Each result is written by one thread and read after both are joined, so they need no lock.
  Result<void, DownloadFailure> ra, rb;
  std::thread ta([&] { ra = download_files(set, a.sink(), compute::make_cancel_flag()); });
  std::thread tb([&] { rb = download_files(set, b.sink(), compute::make_cancel_flag()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  // A single request means that the later download waited for the earlier one and then looked
  // again, instead of fetching the file a second time.
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(model_store::is_installed(dir / "m" / "p.sqlite", sha256_hex(content)));
  EXPECT_EQ(files_in(dir / "m"), std::vector<std::string>{"p.sqlite"});
  // Entry 0 is the start, so entry 1 is the file_done event that says whether the file was
  // skipped.
  auto skipped = [](Recorder& r) { return r.without_progress()[1].find("\"skipped\":true") != std::string::npos; };
  EXPECT_NE(skipped(a), skipped(b));  // one downloaded, the other found it installed
}

}  // namespace
}  // namespace vornelic::model_download
