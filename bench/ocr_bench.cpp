// The text recognition pass on photos made here (printed text at several sizes
// on 12-MP backgrounds, and a real photo without text), with the real stand-in
// models, next to the bare model runs on the same inputs in the same process.
//   ocr_bench [photos=100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

#include "bench/bench_host.h"
#include "core/compute/pools.h"
#include "core/hash/content_hash.h"
#include "core/jobs/pass_runner.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/ocr/detector.h"
#include "core/ocr/engine_loader.h"
#include "core/ocr/load_image.h"
#include "core/ocr/ocr_pass.h"
#include "core/ocr/page_store.h"
#include "core/ocr/recognizer.h"
#include "core/util/file_io.h"

// Measures what the text recognition pass costs beyond its parts. A temporary library is filled
// with photos that cycle through four templates; the stages are then timed directly, once per
// template, and scaled up to the photo count. The pages from those direct runs feed the timing of
// the writes, so they have to come first. Last, run_ocr_pass works through the library, and its
// wall time is divided by the sum of the stages.
extern char** environ;

namespace {

using namespace vornelic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ocr_bench: %s\n", what.c_str());
  std::exit(1);
}

double s_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Looks the program up through PATH, gives it this process's environment and waits for it. A
// failed start, a death by signal or a nonzero exit code ends the benchmark. argv needs at least
// the program name.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // args only borrows the strings of argv, which outlive the child's start. posix_spawnp wants a
  // list of char pointers closed by a null one.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
}

using vornelic::bench::Host;

// Four 4000 x 3000 templates: text at 40, 90 and 160 points on a gradient, and
// a real photo without text.
std::vector<fs::path> make_templates(const fs::path& dir) {
  std::vector<fs::path> out;
  int i = 0;
  for (const int points : {40, 90, 160}) {
    const fs::path p = dir / ("text" + std::to_string(i++) + ".jpg");
    run({"convert", "-size", "4000x3000", "gradient:#f2efe6-#c8c2b0", "-fill", "#202830", "-font", "DejaVu-Sans",
         "-pointsize", std::to_string(points), "-annotate", "+200+600", "Harbour Museum, open daily 9-17",
         "-annotate", "+200+1400", "Invoice 2024 total 128.50 EUR", "-annotate", "+200+2200",
         "The quick brown fox jumps over the lazy dog", "-quality", "90", p.string()});
    out.push_back(p);
  }
  const fs::path photo = dir / "photo.jpg";
  // The exclamation mark makes convert ignore the aspect ratio, so the photo has exactly the size
  // of the text templates. No shell is involved, so the character needs no quoting.
  run({"convert", "/usr/lib/python3/dist-packages/skimage/data/coffee.png", "-resize", "4000x3000!", "-quality", "90",
       photo.string()});
  out.push_back(photo);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 100;
  ::setenv("ORT_DYLIB_PATH", VORNELIC_BENCH_ORT_LIBRARY, 0);
  char pattern[] = "/tmp/ocr-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temp folder");
  const fs::path dir = pattern;
  auto device = library::DeviceContext::create(dir / "local", "bench");
  if (!device) die(device.error().display());
  Host host(&*device);
  if (auto made = library::library_boot::create_library(dir / "lib", host); !made) die(made.error());
  auto lib = host.current;
  const auto templates = make_templates(dir);
  std::vector<std::string> bytes;
  // The templates are read once; the photo files and the direct decode runs both start from these
  // bytes.
  for (const auto& t : templates) bytes.push_back(util::read_file(t).value());
  {
    auto conn = lib->pool->acquire();
    if (!conn) die("no connection");
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    fs::create_directories(lib->root / "photos");
    for (int i = 0; i < photos; ++i) {
      // Photo 5, for example, is template 1 followed by the character 5. The hash below covers the
      // added digits too, so photos made from one template still differ in it.
      const std::string content = bytes[i % bytes.size()] + std::to_string(i);  // other files, same pixels
      const std::string rel = "photos/p" + std::to_string(i) + ".jpg";
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // long before the pass reads it.
      std::ofstream(lib->root / rel, std::ios::binary) << content;
      const auto digest = hash::ContentHash::of_bytes(content);
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
          "VALUES (?1, 'photo', ?2, ?3, 'p.jpg', ?4)");
      if (!st) die("prepare");
      st->bind(1, Uuid::new_v4().to_string()).bind(2, rel).bind_blob(3, digest.bytes).bind(4, std::int64_t{i});
      if (!st->run()) die("insert");
    }
    if (!tx->commit()) die("commit");
  }

  auto set = ocr::engine::model_files_for_packs(model_catalogue::kAllPacks);
  if (!set) die(set.error().display());
  // Points the set at the benchmark's own model folder. The direct loads and load_ocr_engine both
  // use this changed set, so it must be complete before either of them.
  set->models_dir = VORNELIC_BENCH_OCR_MODELS;
  set->program_dir.clear();
  // The same options go to the directly loaded models and to the engine of the pass; different
  // thread settings would make the two timings incomparable.
  const mlrt::InferenceOptions options{compute::pools_snapshot().background_inference_threads, false};
  const fs::path det_path = set->models_dir / "ch_PP-OCRv5_det_mobile.onnx";
  const fs::path rec_path = set->models_dir / "ch_PP-OCRv5_rec_mobile.onnx";
  auto detector = ocr::det::load_detector(*set, det_path, options);
  if (!detector) die(detector.error().display());
  auto recognizer = ocr::rec::load_recognizer(*set, rec_path, options, ocr::OcrPack::cjk);
  if (!recognizer) die(recognizer.error().display());

  // The bare runs, stage by stage, on each template once, on a thread of the
  // background pool as the pass's photos are (its threads run at the lowest
  // priority: on a busy machine that alone slows them).
  double decode_s = 0, detect_s = 0, crop_s = 0, rec_s = 0;
  std::uint64_t lines = 0;
  std::vector<ocr::OcrPage> pages;
  // The task works on main's locals by reference, so main has to wait for this promise before it
  // reads the sums and pages. set_value also makes the task's writes visible to main.
  std::promise<void> bare_done;
  compute::background_pool()->submit([&] {
  for (std::size_t t = 0; t < templates.size(); ++t) {
    auto start = Clock::now();
    auto image = ocr::decode_bounded(bytes[t], templates[t], 1);
    if (!image) die(image.error());
    decode_s += s_since(start);
    start = Clock::now();
    auto boxes = (*detector)->detect(*image);
    if (!boxes) die(boxes.error().display());
    // The clock is read after this line, so the sorting counts as detection time.
    ocr::engine::sort_reading_order(*boxes);
    detect_s += s_since(start);
    ocr::OcrPage page{image->width, image->height, {}};
    // Crops and recognition alternate box by box, so each is timed on its own and added to its own
    // sum. A template without boxes adds nothing to either, but still yields an empty page.
    for (const auto& box : *boxes) {
      start = Clock::now();
      const auto line = ocr::rec::crop_quad(*image, box.points);
      crop_s += s_since(start);
      start = Clock::now();
      auto reading = (*recognizer)->recognize(line);
      if (!reading) die(reading.error().display());
      rec_s += s_since(start);
      // recognize may succeed without a reading, and readings below 0.5 confidence are dropped.
      // The time they took has already been counted.
      if (*reading && (*reading)->confidence >= 0.5f) page.lines.push_back({(*reading)->text, box.points, (*reading)->confidence});
    }
    lines += page.lines.size();
    pages.push_back(std::move(page));
  }
  bare_done.set_value();
  });
  bare_done.get_future().wait();
  // Each template ran once but stands for a quarter of the photos. With 100 photos the factor is
  // 25, so 2 s of decoding over the four templates becomes 50 s. The writes below need no scaling,
  // as they run once per photo.
  const double per = static_cast<double>(photos) / templates.size();
  decode_s *= per, detect_s *= per, crop_s *= per, rec_s *= per;
  // Writes: each photo's page in its transaction, on a scratch asset.
  const Uuid scratch = Uuid::new_v4();
  {
    auto conn = lib->pool->acquire();
    // The scratch row has deleted_at set and no file made for its path; it exists to own the pages
    // of the write timing.
    auto st = (*conn)->prepare("INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, "
                               "deleted_at) VALUES (?1, 'photo', 'x', randomblob(32), 'x', 0, 1)");
    if (!st || !st->bind(1, scratch.to_string()).run()) die("scratch asset");
  }
  auto start = Clock::now();
  // Reuses the few pages in turn, all under the scratch id, with a last argument that differs from
  // save to save.
  for (int i = 0; i < photos; ++i)
    if (auto saved = ocr::indexer::save_ocr_page(lib->pool, scratch, pages[i % pages.size()], i); !saved)
      die(saved.error().display());
  const double write_s = s_since(start);
  const double bare_s = decode_s + detect_s + crop_s + rec_s + write_s;

  // The whole pass.
  auto engine = ocr::engine::load_ocr_engine(*set, options);
  if (!engine) die(engine.error());
  // Both callbacks return a constant false, so their answers cannot vary during the timed pass.
  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  // The engine is already loaded when the clock starts, and the callback below merely hands it
  // over, so loading the models is not part of pass_s.
  start = Clock::now();
  const std::shared_ptr<const ocr::OcrEngine> pass_engine = *engine;
  auto finished = ocr::run_ocr_pass(
      runner, lib, [&]() -> Result<std::shared_ptr<const ocr::OcrEngine>, std::string> { return pass_engine; }, {});
  const double pass_s = s_since(start);
  if (!finished) die(finished.error());
  std::uint64_t stored_lines = 0;
  {
    auto conn = lib->pool->acquire();
    // Leaves out the scratch asset, whose rows come from the write timing and not from the pass.
    auto st = (*conn)->prepare("SELECT COUNT(*) FROM asset_texts WHERE asset_id != ?1");
    st->bind(1, scratch.to_string());
    stored_lines = static_cast<std::uint64_t>(st->single_int64().value_or(0));
  }

  std::printf("photos: %d (%zu templates of 4000 x 3000), finished by the pass: %u\n", photos, templates.size(),
              *finished);
  std::printf("pass: %.2f s, %.2f photos/s, %.1f lines/s (%llu lines)\n", pass_s, photos / pass_s,
              stored_lines / pass_s, static_cast<unsigned long long>(stored_lines));
  // lines was counted over one run of each template, so it is scaled like the times before it is
  // set beside the stored count.
  std::printf("bare: decode %.2f s, detection %.2f s, crops %.2f s, recognition %.2f s, writes %.2f s = %.2f s "
              "(%.0f lines)\n",
              decode_s, detect_s, crop_s, rec_s, write_s, bare_s, static_cast<double>(lines) * per);
  // The pass is wall time, while the bare figure adds up stages run one after another. A pass of
  // 12 s against 10 s prints 1.200, and work that overlaps inside the pass would lower it.
  std::printf("ocr pass overhead ratio: %.3f\n", pass_s / bare_s);
  fs::remove_all(dir);
  return 0;
}
