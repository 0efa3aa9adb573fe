// The settings' analysis section in the real program: which device analyses
// the library, and one model setup row per feature with its files, sizes and
// the folder for files placed by hand, each row showing its own command's
// answer (or that command's error where it is not built yet); then a model
// download from a local model server with its progress, a cancel and a server
// that fails. Screenshots light and dark and in a few languages go to
// <build>/e2e-screenshots.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/download/model_catalogue.h"
#include "core/library/ml_job.h"
#include "tests/e2e/program.h"
#include "tests/support/digest.h"
#include "tests/support/http_server.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The status command of each feature's row, in the section's order.
const std::pair<const char*, const char*> kRows[] = {
    {"faces", "people_pipeline_info"},
    {"text", "ocr_status"},
    {"subject", "subject_models_status"},
    {"tags", "tags_status"},
};

std::string row(const std::string& feature) { return "[data-testid=model-row-" + feature + "]"; }

void open_analysis(DrivenProgram& app) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=analysis-settings]"));
  app.js("document.querySelector('[data-testid=analysis-settings]').scrollIntoView({block: 'start'}); return true;");
}

// Every row has its answer and the lease line its reply.
bool settled(DrivenProgram& app) {
  return app.until(R"([...document.querySelectorAll('[data-testid^=model-row-]')].every(r =>
                        r.dataset.ready !== '' || r.querySelector('[data-testid=model-error]')) &&
                      document.querySelector('[data-testid=analysis-lease]').dataset.lease !== 'loading')");
}

void shot(DrivenProgram& app, const std::string& name) {
  app.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
  app.js("return new Promise(r => setTimeout(() => r(true), 300));");  // colour transitions
  app.shot(name);
}

void language(DrivenProgram& app, const std::string& locale) {
  app.click("[data-nav=settings]");
  ASSERT_TRUE(app.present("[data-testid=language]"));
  app.choose("[data-testid=language]", locale);
  ASSERT_TRUE(app.until("document.documentElement.lang === '" + locale + "'"));
}

struct Started {
  E2EHome f;
  std::unique_ptr<Program> app;
  void start() {
    ASSERT_FALSE(create_library(f).empty());
    app = std::make_unique<Program>();
    ASSERT_TRUE(main_ready(*app));
    open_analysis(*app);
  }
};

TEST(AnalysisSettings, TheLeaseLineAndEachRowShowTheirCommandsAnswers) {
  Started s;
  s.start();
  DrivenProgram& a = *s.app;
  ASSERT_TRUE(settled(a)) << a.js("return document.querySelector('[data-testid=analysis-settings]').innerText;");

  // The lease line says what ml_lease_status says.
  auto lease = a.invoke("ml_lease_status");
  const json line = a.js(R"(const l = document.querySelector('[data-testid=analysis-lease]');
      return [l.dataset.lease, document.querySelector('[data-testid=analysis-lease-text]').innerText.trim()];)");
  if (lease["ok"].get<bool>()) {
    EXPECT_TRUE(lease["value"]["held_by"].is_null()) << lease;
    EXPECT_EQ(line, json::array({"free", "No other device is analysing this library right now."}));
  } else {
    EXPECT_EQ(line, json::array({"error", lease["error"]})) << lease;
  }

  // Each row: the command's error as it is, or its files with the folder for
  // the ones this build cannot download.
  const fs::path models = s.f.data() / "vornelic" / "onnx";
  for (const auto& [feature, command] : kRows) {
    SCOPED_TRACE(feature);
    auto reply = a.invoke(command);
    const std::string r = row(feature);
    if (!reply["ok"].get<bool>()) {
      EXPECT_EQ(a.js("return document.querySelector('" + r + " [data-testid=model-error]')?.innerText;"),
                reply["error"]);
      EXPECT_EQ(a.js("return document.querySelector('" + r + " [data-testid=model-download]').disabled;"), true);
      continue;
    }
    if (reply["value"].contains("labels_available") && !reply["value"]["labels_available"].get<bool>()) {
      // A build that cannot tag asks for none of its files.
      EXPECT_EQ(a.js("const r = document.querySelector('" + r + "'); return [!!r.querySelector('[data-testid=model-unavailable]'),"
                     " !!r.querySelector('[data-testid=model-download], [data-testid=model-by-hand], [data-testid=model-files-toggle]')];"),
                json::array({true, false}));
      continue;
    }
    bool by_hand = false;
    for (const auto& m : reply["value"]["models"]) by_hand |= !m["present"].get<bool>() && !m["downloadable"].get<bool>();
    EXPECT_EQ(a.js("return !!document.querySelector('" + r + " [data-testid=model-by-hand]');"), by_hand);
    if (by_hand) {
      EXPECT_EQ(a.js("return document.querySelector('" + r + " [data-testid=model-by-hand] .folder').innerText;"),
                models.string());
    }
    a.click(r + " [data-testid=model-files-toggle]");
    EXPECT_EQ(a.js("return document.querySelectorAll('" + r + " [data-testid=model-files] li').length;"),
              reply["value"]["models"].size());
  }
  shot(a, "analysis-01-light");
  a.click("[data-theme-mode=dark]");
  ASSERT_TRUE(a.until("document.documentElement.classList.contains('dark')"));
  open_analysis(a);
  shot(a, "analysis-02-dark");
  a.click("[data-theme-mode=light]");

  for (const auto& [locale, title] : {std::pair{"de", "ANALYSE"}, {"hu", "ELEMZÉS"}, {"ja", "解析"}}) {
    SCOPED_TRACE(locale);
    language(a, locale);
    open_analysis(a);
    ASSERT_TRUE(settled(a));
    EXPECT_EQ(a.js("return document.querySelector('[data-testid=analysis-settings] h2').innerText.trim();"), title);
    shot(a, std::string("analysis-03-") + locale);
  }
  language(a, "en");
}

// A model server on 127.0.0.1 that serves every catalogue file as a small
// stand-in: slowly enough to watch, stalling half-way, answering 404, or
// with one byte changed.
struct ModelServer {
  enum class Mode { serve, stall, missing, corrupt };
  std::atomic<Mode> mode{Mode::serve};
  std::map<std::string, std::string> files;  // URL path to content
  std::vector<std::unique_ptr<ScopedEnv>> env;
  HttpServer http{[this](const HttpRequest& r) { return answer(r); }};

  explicit ModelServer(const fs::path& work) {
    int n = 0;
    for (const auto& record : model_catalogue::records()) {
      std::string content(400'000 + 1'000 * n, static_cast<char>('a' + n));
      ++n;
      files[std::string(record.path)] = content;
      set(std::string(record.variable) + "_SHA256", sha256_hex(content));
      set(std::string(record.variable) + "_SIZE", std::to_string(content.size()));
    }
    // The runtime: an archive of the published layout around a stand-in library.
    const auto rt = model_catalogue::runtime_package();
    const std::string library(300'000, 'L');
    const fs::path member = work / "rt" / rt.member_path;
    fs::create_directories(member.parent_path());
    write_text(member, library);
    run_capture({"tar", "-czf", (work / "rt.tgz").string(), "-C", (work / "rt").string(),
                 fs::path(rt.member_path).begin()->string()});
    const std::string archive = read_text(work / "rt.tgz");
    files[rt.url.substr(rt.url.find("/onnxruntime/"))] = archive;
    set("VORNELIC_RUNTIME_ARCHIVE_SHA256", sha256_hex(archive));
    set("VORNELIC_RUNTIME_ARCHIVE_SIZE", std::to_string(archive.size()));
    set("VORNELIC_RUNTIME_LIBRARY_SHA256", sha256_hex(library));
    env.push_back(std::make_unique<ScopedEnv>("VORNELIC_MODELS_URL", http.base_url().c_str()));
  }

  void set(const std::string& name, const std::string& value) {
    env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }

  HttpAnswer answer(const HttpRequest& r) {
    auto it = files.find(r.path);
    if (it == files.end() || mode == Mode::missing) return HttpAnswer{404, "", "text/plain"};
    HttpAnswer a{200, "", "application/octet-stream"};
    a.announced_length = it->second.size();
    std::string content = it->second;
    if (mode == Mode::corrupt) content[content.size() / 2] ^= 1;
    const bool stall = mode == Mode::stall;
    a.stream = [content, stall](const BodyWriter& write) {
      for (std::size_t at = 0; at < content.size(); at += 20'000) {
        if (stall && at >= content.size() / 2) {
          while (write("")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return;
        }
        if (!write(std::string_view(content).substr(at, 20'000))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    return a;
  }
};

TEST(AnalysisSettings, AModelDownloadShowsItsProgressCancelsAndSaysWhyItFailed) {
  Started s;
  ModelServer server(s.f.work.path());
  s.start();
  DrivenProgram& a = *s.app;
  ASSERT_TRUE(settled(a));
  std::string feature;
  for (const auto& [name, command] : kRows)
    if (feature.empty() && a.invoke(command)["ok"].get<bool>()) feature = name;
  if (feature.empty()) GTEST_SKIP() << "no feature's model commands are built yet";
  const std::string r = row(feature);
  ASSERT_TRUE(a.until("document.querySelector('" + r + "').dataset.ready === 'false'"));

  // Half-way, then nothing: the bar moves, the cancel ends it.
  server.mode = ModelServer::Mode::stall;
  a.click(r + " [data-testid=model-download]");
  ASSERT_TRUE(a.until("Number(document.querySelector('" + r + " [data-testid=model-progress]')?.dataset.percent) > 0"));
  EXPECT_TRUE(a.until("document.querySelector('" + r + " [data-testid=model-status]').innerText.startsWith('Downloading ')"));
  shot(a, "analysis-04-progress");
  a.click(r + " [data-testid=model-cancel]");
  ASSERT_TRUE(a.until("document.querySelector('" + r + " [data-testid=model-failure]')?.dataset.code === 'cancelled'"));
  EXPECT_EQ(a.js("return document.querySelector('" + r + " [data-testid=model-failure]').innerText.trim();"),
            "The download was cancelled.");

  // A server without the files: the failure with the program's own words.
  server.mode = ModelServer::Mode::missing;
  a.click(r + " [data-testid=model-download]");
  ASSERT_TRUE(a.until("document.querySelector('" + r + " [data-testid=model-failure]')?.dataset.code === 'network'"));
  EXPECT_TRUE(a.until("document.querySelector('" + r +
                      " [data-testid=model-failure] .detail').innerText.includes('responded 404 Not Found')"));
  shot(a, "analysis-05-failed");

  server.mode = ModelServer::Mode::serve;
  a.click(r + " [data-testid=model-download]");
  ASSERT_TRUE(a.until("!!document.querySelector('" + r + " [data-testid=model-done]')", seconds(60)));
  EXPECT_TRUE(a.until("document.querySelector('" + r + "').dataset.ready === 'true'"));
  shot(a, "analysis-06-installed");
}

// The text row's download, whose failure is its command's reply rather than a
// rejection: each way it fails (a cancel, a 404, a wrong file, a file that
// cannot be put in place) shows as that failure with the program's own words, and
// never as installed.
TEST(AnalysisSettings, TheTextRowSaysWhyItsDownloadFailed) {
  Started s;
  ModelServer server(s.f.work.path());
  s.start();
  DrivenProgram& a = *s.app;
  ASSERT_TRUE(settled(a));
  const std::string r = row("text");
  ASSERT_TRUE(a.until("document.querySelector('" + r + "').dataset.ready === 'false'"));
  const fs::path models = s.f.data() / "vornelic" / "onnx";
  const std::string detector = model_catalogue::text_detector().file_name;
  struct Case {
    ModelServer::Mode mode;
    std::string code;
    std::string shown;
    std::string detail;  // what the failure's detail holds; empty: no detail
  };
  const Case cases[] = {
      {ModelServer::Mode::stall, "cancelled", "The download was cancelled.", ""},
      {ModelServer::Mode::missing, "network", "The download failed: the server couldn’t be reached.",
       "responded 404 Not Found"},
      {ModelServer::Mode::corrupt, "checksum", "A file couldn’t be verified and was not installed.",
       "does not match the expected checksum"},
      {ModelServer::Mode::serve, "disk", "The files couldn’t be saved on this computer.",
       "could not move the model into place: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server.mode = c.mode;
    // A folder with a file in it where the detector goes: its download cannot
    // take that name.
    if (c.code == "disk") write_text(models / detector / "in-the-way", "x");
    a.click(r + " [data-testid=model-download]");
    if (c.code == "cancelled") {
      ASSERT_TRUE(a.until("Number(document.querySelector('" + r + " [data-testid=model-progress]')?.dataset.percent) > 0"));
      a.click(r + " [data-testid=model-cancel]");
    }
    ASSERT_TRUE(a.until("document.querySelector('" + r + " [data-testid=model-failure]')?.dataset.code === '" + c.code +
                        "'"))
        << a.js("return document.querySelector('" + r + "').innerText;");
    const json shown = a.js("const f = document.querySelector('" + r + R"( [data-testid=model-failure]');
        return [f.firstChild.textContent.trim(), f.querySelector('.detail')?.innerText ?? ''];)");
    EXPECT_EQ(shown[0], c.shown);
    if (c.detail.empty()) {
      EXPECT_EQ(shown[1], "");
    } else {
      EXPECT_NE(shown[1].get<std::string>().find(c.detail), std::string::npos) << shown[1];
    }
    EXPECT_EQ(a.js("return !!document.querySelector('" + r + " [data-testid=model-done]');"), false);
    EXPECT_EQ(a.js("return document.querySelector('" + r + "').dataset.ready;"), "false");
    shot(a, "analysis-07-text-" + c.code);
  }

  // Installed, then another device holds the analysis: the scan row names it.
  fs::remove_all(models / detector);
  server.mode = ModelServer::Mode::serve;
  a.click(r + " [data-testid=model-download]");
  ASSERT_TRUE(a.until("!!document.querySelector('" + r + " [data-testid=model-done]')", seconds(60)));
  library::ml_job::LeaseRecord other;
  other.token = Uuid::new_v4();
  other.device_id = Uuid::new_v4();
  other.device_name = "the studio desktop";
  other.acquired_ms = other.heartbeat_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const fs::path lease = library::ml_job::lease_path(s.f.library());
  fs::create_directories(lease.parent_path());
  write_text(lease, other.to_json());
  ASSERT_TRUE(a.until("!document.querySelector('[data-testid=text-scan-now]').disabled"));
  a.click("[data-testid=text-scan-now]");
  ASSERT_TRUE(a.until("!!document.querySelector('[data-testid=text-scan-elsewhere]')"))
      << a.js("return document.querySelector('[data-testid=text-scan-row]').innerText;");
  EXPECT_EQ(a.js("return document.querySelector('[data-testid=text-scan-elsewhere]').innerText.trim();"),
            "the studio desktop is analysing this library now. Try again later.");
  shot(a, "analysis-08-text-elsewhere");
}

// A new user's library (two photos and a video) with text recognition placed
// by hand, the detector and one pack: each row says what is true, in every
// language.
TEST(AnalysisSettings, TheRowsSayWhatIsTrue) {
  Started s;
  ASSERT_FALSE(create_library(s.f).empty());
  const fs::path dir = s.f.library() / "2024-06-01 Walk";
  fs::create_directories(dir);
  run_capture({"convert", "-size", "320x240", "gradient:#2980b9-#f39c12", (dir / "a.jpg").string()});
  run_capture({"convert", "-size", "320x240", "gradient:#27ae60-white", (dir / "b.jpg").string()});
  ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
                         "-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()})
                .status,
            0);
  const fs::path models = s.f.data() / "vornelic" / "onnx";
  fs::create_directories(models);
  // Small generated models the size of nothing the catalogue lists: the row
  // shows what is there. They must load: a file that fails to load is shown so.
  fs::copy_file(test_model("ocr", "det"), models / "ch_PP-OCRv5_det_mobile.onnx");
  fs::copy_file(test_model("ocr", "rec_latin"), models / "latin_PP-OCRv5_rec_mobile.onnx");
  s.app = std::make_unique<Program>();
  DrivenProgram& a = *s.app;
  ASSERT_TRUE(main_ready(a));
  ASSERT_TRUE(wait_until(seconds(60), [&] {
    return a.invoke("library_status", json::object())["value"]["stats"]["asset_count"] == 3;
  })) << a.invoke("library_status", json::object());
  const json ocr = a.invoke("ocr_status")["value"];
  ASSERT_EQ(ocr["will_recognize"], true) << ocr;
  std::uint64_t present = 0;
  for (const auto& m : ocr["models"])
    if (m["present"].get<bool>()) present += m["size_bytes"].get<std::uint64_t>();
  // The runtime beside the program counts with its own size too.
  EXPECT_LT(present, 100'000'000u) << ocr;
  const json tags = a.invoke("tags_status")["value"];
  const bool tagging = tags["labels_available"].get<bool>();
  // The face scan will take the photos; the video it can only mark.
  EXPECT_EQ(a.invoke("people_pending_count")["value"], 2);

  for (const char* locale : {"en", "de", "fr", "it", "hu", "ru", "ja", "zh"}) {
    SCOPED_TRACE(locale);
    language(a, locale);
    open_analysis(a);
    ASSERT_TRUE(settled(a));
    const json text = a.js(R"(const r = document.querySelector('[data-testid=model-row-text]');
      return {ready: r.dataset.ready, packs: r.querySelector('[data-testid=model-packs]')?.dataset.packs ?? null,
              packsText: r.querySelector('[data-testid=model-packs]')?.innerText ?? '',
              status: r.querySelector('[data-testid=model-status]').innerText,
              counts: document.querySelector('[data-testid=text-counts]')?.innerText ?? '',
              needs: !!document.querySelector('[data-testid=text-needs-model]')};)");
    EXPECT_EQ(text["ready"], "true") << text;
    EXPECT_EQ(text["packs"], "latin") << text;
    EXPECT_NE(text["packsText"], "") << text;
    EXPECT_EQ(text["needs"], false) << text;
    if (std::string(locale) == "en") {
      EXPECT_EQ(text["packsText"], "Language packs: Latin script") << text;
      // Both photos counted, whether or not the follow-up scan has reached them.
      EXPECT_TRUE(text["counts"] == "0 recognised, 2 waiting" || text["counts"] == "1 recognised, 1 waiting" ||
                  text["counts"] == "2 recognised, 0 waiting")
          << text;
      // The size of the files that are there, not the catalogue's.
      const json shown = a.js("const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte']; let v = " +
                              std::to_string(present) + ", i = 0; while (v >= 1000 && i < 3) { v /= 1000; i++; }"
                              " return 'Installed (' + new Intl.NumberFormat('en', {style: 'unit', unit: units[i],"
                              " unitDisplay: i === 0 ? 'long' : 'short', maximumFractionDigits: i < 2 ? 0 : 1}).format(v) + ').';");
      EXPECT_EQ(text["status"], shown) << text;
    }
    if (!tagging) {
      const json row = a.js(R"(const r = document.querySelector('[data-testid=model-row-tags]');
        return {sentence: document.querySelector('[data-testid=tags-unavailable]')?.innerText ?? '',
                row: r.querySelector('[data-testid=model-unavailable]')?.innerText ?? '',
                download: !!r.querySelector('[data-testid=model-download]'), rowText: r.innerText,
                all: document.querySelector('[data-testid=analysis-settings]').innerText};)");
      EXPECT_FALSE(row["download"].get<bool>()) << row;
      EXPECT_NE(row["sentence"], "") << row;
      EXPECT_EQ(row["row"], row["sentence"]) << row;
      EXPECT_EQ(row["all"].get<std::string>().find("VORNELIC"), std::string::npos) << row;
      // Nothing asks for the scene model this build cannot use.
      EXPECT_EQ(row["rowText"].get<std::string>().find(" MB"), std::string::npos) << row;
      if (std::string(locale) == "en") EXPECT_EQ(row["sentence"], "Automatic tags are not available in this version.");
      else EXPECT_NE(row["sentence"], "Automatic tags are not available in this version.");
    }
    a.js("document.querySelector('[data-testid=model-row-text]').scrollIntoView({block: 'start'}); return true;");
    shot(a, std::string("analysis-truth-") + locale);
  }
  language(a, "en");
}

}  // namespace
}  // namespace vornelic::testing
