// The window as a user meets it, driven through WebDriver: a fresh home, a
// library of generated photos (12-MP ones among them) imported by the program,
// the subject model placed, then for each photo the viewer opened, Select
// Subject on its stored mask and the editor's first preview, timed in the page.
// A 50 ms heartbeat in the page gives its longest stall meanwhile. Prints p95
// figures over the photos; asserts nothing. Runs on its own Xvfb when there is
// no display. `ui_bench [program]` times another build of the program.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/download/model_catalogue.h"
#include "tests/e2e/program.h"
#include "tests/support/own_display.h"

using namespace vornelic;
using namespace vornelic::testing;
namespace fs = std::filesystem;

namespace {

// Timing helpers put into the page once: an operation starts, a condition is
// polled every few milliseconds, and the time until it held is kept together
// with the longest gap of the heartbeat meanwhile.
constexpr const char* kInstall = R"JS(
  if (!window.__bench) {
    const b = { last: performance.now(), gap: 0, result: null };
    setInterval(() => { const now = performance.now(); b.gap = Math.max(b.gap, now - b.last); b.last = now; }, 50);
    b.start = (action, cond) => {
      b.result = null;
      b.gap = 0;
      b.last = performance.now();
      const t0 = performance.now();
      action();
      const poll = () => {
        let ok = false;
        try { ok = cond(); } catch (e) { ok = false; }
        if (ok) requestAnimationFrame(() => { b.result = { ms: performance.now() - t0, gap: b.gap }; });
        else setTimeout(poll, 2);
      };
      poll();
    };
    window.__bench = b;
  }
  return true;
)JS";

struct Timing {
  double ms = -1;
  double gap = -1;
};

// Starts `action` in the page and waits (from here, generously) until `cond`
// held there.
Timing timed(DrivenProgram& app, const std::string& action, const std::string& cond) {
  app.js(kInstall);
  app.js("window.__bench.start(() => { " + action + " }, () => (" + cond + ")); return true;");
  if (!app.until("window.__bench.result !== null", std::chrono::seconds(300))) return {};
  auto r = app.js("return window.__bench.result;");
  return {r["ms"].get<double>(), r["gap"].get<double>()};
}

double p95(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

std::string list(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + std::to_string(static_cast<long>(std::lround(x)));
  return out;
}

struct Photo {
  fs::path file;
  int width, height;
};

// Distinct generated photos: a gradient, a disc where the subject would be,
// and grain, so that every file decodes as a camera JPEG of its size would.
std::vector<Photo> make_photos(const fs::path& dir) {
  std::vector<Photo> photos;
  const struct {
    int width, height, count;
  } sizes[] = {{4000, 3000, 5}, {1600, 1200, 3}, {1000, 750, 3}};
  int n = 0;
  for (const auto& s : sizes)
    for (int i = 0; i < s.count; ++i, ++n) {
      fs::path file = dir / ("photo_" + std::to_string(n) + "_" + std::to_string(s.width) + ".jpg");
      const int r = s.height / 4, cx = s.width / 2 + (i - 1) * s.width / 10, cy = s.height / 2;
      run_capture({"convert", "-size", std::to_string(s.width) + "x" + std::to_string(s.height),
                   "gradient:#3a5f8a-#d8c49a", "-fill", n % 2 ? "#b8402a" : "#2f7a3c", "-draw",
                   "circle " + std::to_string(cx) + "," + std::to_string(cy) + " " + std::to_string(cx + r) + "," +
                       std::to_string(cy),
                   "-attenuate", "0.4", "+noise", "Gaussian", "-quality", "90", file.string()});
      photos.push_back({file, s.width, s.height});
    }
  return photos;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : VORNELIC_APP_BINARY;
  std::string error;
  auto display = OwnDisplay::ensure(error);
  if (!display) {
    std::fprintf(stderr, "ui_bench: %s\n", error.c_str());
    return 1;
  }
  if (!driver_available()) {
    std::fprintf(stderr, "ui_bench: WebKitWebDriver is not installed\n");
    return 1;
  }
  E2EHome home;
  TempDir run_base;
  int starts = 0;
  auto launch = [&] {
    fs::path run = run_base / std::to_string(starts++);
    fs::create_directories(run);
    return ProgramLaunch{binary, run, kShots, {}};
  };

  std::fprintf(stderr, "ui_bench: making the photos\n");
  const std::vector<Photo> photos = make_photos(home.work.path());
  std::map<std::string, Photo> by_name;
  for (const auto& p : photos) by_name[p.file.filename().string()] = p;

  {
    DrivenProgram app(launch());
    if (!app.started()) {
      std::fprintf(stderr, "ui_bench: the program did not start: %s\n", app.error().c_str());
      return 1;
    }
    auto created = app.invoke("library_create", {{"path", home.library().string()}});
    if (!created["ok"].get<bool>()) {
      std::fprintf(stderr, "ui_bench: no library: %s\n", created.dump().c_str());
      return 1;
    }
    app.quit();
  }
  // The stand-in segmenter where the program looks for the model.
  const fs::path models = home.data() / "vornelic" / "onnx";
  fs::create_directories(models);
  fs::copy_file(VORNELIC_BENCH_SUBJECT_MODEL, models / model_catalogue::subject_segmenter().file_name);

  DrivenProgram app(launch());
  if (!main_ready(app)) {
    std::fprintf(stderr, "ui_bench: the main window did not come\n");
    return 1;
  }
  std::vector<fs::path> files;
  for (const auto& p : photos) files.push_back(p.file);
  std::fprintf(stderr, "ui_bench: importing %zu photos\n", files.size());
  auto imported = import_files(app, files);
  if (!imported["ok"].get<bool>()) {
    std::fprintf(stderr, "ui_bench: the import failed: %s\n", imported.dump().c_str());
    return 1;
  }
  // The page as it opens on the imported library.
  app.js("location.reload(); return true;");
  if (!main_ready(app)) {
    std::fprintf(stderr, "ui_bench: the main window did not come back\n");
    return 1;
  }
  app.click("[data-nav=library]");
  app.present("[data-mode=all]");
  app.click("[data-mode=all]");
  const std::string grid = "[data-testid=library-grid] .tile";
  if (!app.until("document.querySelectorAll('" + grid + "').length === " + std::to_string(photos.size()),
                 std::chrono::seconds(60))) {
    std::fprintf(stderr, "ui_bench: the grid does not show the photos: %s\n",
                 app.js("return document.querySelectorAll('" + grid + "').length + ' tiles; ' + document.body.innerText;")
                     .dump()
                     .c_str());
    return 1;
  }
  // Timed from a settled page: every thumbnail of the grid shown.
  app.until("[...document.querySelectorAll('" + grid + " img')].every(i => i.complete && i.naturalWidth > 0)",
            std::chrono::seconds(120));
  app.js("return Promise.all([...document.images].map(i => i.decode().catch(() => null))).then(() => true);");

  std::vector<double> viewer, subject, editor, stalls, mask_replies, source_replies;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::string tile = grid + "[data-index='" + std::to_string(i) + "']";
    Timing open = timed(app,
                        "document.querySelector(\"" + tile +
                            "\").dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));",
                        "(() => { const i = document.querySelector('[data-testid=viewer-image]');"
                        " return i && i.complete && i.naturalWidth > 0; })()");
    if (open.ms < 0) {
      std::fprintf(stderr, "ui_bench: the viewer did not open photo %zu\n", i);
      return 1;
    }
    viewer.push_back(open.ms);
    double stall = open.gap;
    const std::string name =
        app.js("return document.querySelector('[data-testid=viewer-name]').textContent;").get<std::string>();
    const Photo& photo = by_name.at(name);
    if (photo.width == 4000) {
      // The mask made once; what is timed is Select Subject finding it stored.
      auto id = app.js("return document.querySelector('[data-testid=viewer]').dataset.asset;");
      auto detected = app.invoke("subject_detect", {{"id", id}});
      if (!detected["ok"].get<bool>()) {
        std::fprintf(stderr, "ui_bench: no mask for %s: %s\n", name.c_str(), detected.dump().c_str());
        return 1;
      }
      // The two replies of Select Subject alone, without drawing: what the bridge takes.
      auto alone = app.js_async(
          "const [id, done] = arguments; const t0 = performance.now();"
          "window.__VORNELIC__.invoke('subject_detect', {id}).then(() => window.__VORNELIC__.invoke('subject_mask', {id}))"
          ".then(() => { const t1 = performance.now();"
          "  return window.__VORNELIC__.invoke('editor_source_rgba', {id, maxEdge: 1600}).then((b) =>"
          "    done([t1 - t0, performance.now() - t1, b.byteLength])); }, (e) => done([-1, -1, String(e)]));",
          nlohmann::json::array({id}));
      mask_replies.push_back(alone[0].get<double>());
      source_replies.push_back(alone[1].get<double>());
      Timing s = timed(app, "document.querySelector('[data-testid=viewer-select-subject]').click();",
                       "document.querySelector('[data-testid=viewer-subject-highlight]')");
      if (s.ms < 0) {
        std::fprintf(stderr, "ui_bench: Select Subject did not show on %s\n", name.c_str());
        return 1;
      }
      subject.push_back(s.ms);
      // To look at: the highlight lies over the photo.
      if (subject.size() == 1) decoded_shot(app, "ui-bench-subject-12mp");
      stall = std::max(stall, s.gap);
      app.click("[data-testid=viewer-select-subject]");
      Timing e = timed(app, "document.querySelector('[data-testid=viewer-edit]').click();",
                       "document.querySelector('[data-testid=editor-preview]')?.dataset.ready === 'true'");
      if (e.ms < 0) {
        std::fprintf(stderr, "ui_bench: the editor showed no preview of %s\n", name.c_str());
        return 1;
      }
      editor.push_back(e.ms);
      stall = std::max(stall, e.gap);
      app.click("[data-testid=editor-close]");
      app.until("!document.querySelector('[data-testid=editor-preview]')");
    }
    stalls.push_back(stall);
    app.click("[data-testid=viewer-close]");
    app.until("!document.querySelector('[data-testid=viewer]')");
  }
  app.quit();

  std::printf("viewer open, each photo (ms): %s\n", list(viewer).c_str());
  std::printf("subject mask stored, each 12-MP photo (ms): %s\n", list(subject).c_str());
  std::printf("editor first preview, each 12-MP photo (ms): %s\n", list(editor).c_str());
  std::printf("page stall, longest heartbeat gap per photo (ms): %s\n", list(stalls).c_str());
  std::printf("subject_detect + subject_mask replies alone, each 12-MP photo (ms): %s\n", list(mask_replies).c_str());
  std::printf("editor_source_rgba reply alone (1600 px), each 12-MP photo (ms): %s\n", list(source_replies).c_str());
  std::printf("editor first preview 12MP ms: %.0f\n", p95(editor));
  std::printf("subject mask stored ms: %.0f\n", p95(subject));
  std::printf("viewer open ms: %.0f\n", p95(viewer));
  std::printf("page stall max ms: %.0f\n", p95(stalls));
  return 0;
}
