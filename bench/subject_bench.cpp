// subject_bench: what Select Subject adds to its model.
//
// 20 photos of 12 MP (four real pictures stretched to 4000 x 3000, saved as
// JPEG; every file differs) get their masks through subject::detect, the work
// of `subject_detect` (catalog look-up, scaled decode, stretch to 1024 x 1024,
// model, sigmoid, PNG encode, the write on the share), next to bare model runs
// on the same prepared inputs with the same session, in one process. Printed:
// the split per photo (decode, resize and input, model, mask encode and write),
// the command time over the bare model time, and what a cut-out export of a
// 24-MP photo takes (print only).
//
// The model is the real stand-in segmenter the subject tests make (npm IS-Net
// behind a test-only adapter), run with the foreground thread count.
//
// Usage: subject_bench [photos (20)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/run_program.h"
#include "core/compute/pools.h"
#include "core/editor/mask_file.h"
#include "core/hash/content_hash.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/mlrt/runtime.h"
#include "core/mlrt/session.h"
#include "core/query/asset_image.h"
#include "core/subject/segmenter.h"
#include "core/subject/subject_masks.h"
#include "core/util/file_io.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/library_host.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vornelic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "subject_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

double s_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void convert(const std::string& from, const std::string& size, const fs::path& to) {
  if (!bench::run_program({"convert", from, "-resize", size + "!", "-quality", "90", to.string()}))
    die("convert", "could not make " + to.string());
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testing::TempDir dir;
  testing::TestDevice device = testing::make_device(dir / "local");
  testing::FakeHost host(&device.context);
  if (auto made = library::library_boot::create_library(dir / "lib", host); !made) die("library", made.error());
  library::Library& lib = *host.current;

  // Four real pictures at 12 MP; each asset's file is one of them with its own
  // trailing bytes, so every photo is a file of its own with the same pixels.
  const fs::path data = "/usr/lib/python3/dist-packages/skimage/data";
  std::vector<std::string> templates;
  for (const char* name : {"chelsea.png", "coffee.png", "motorcycle_left.png", "astronaut.png"}) {
    const fs::path out = dir / (std::string(name) + ".jpg");
    convert((data / name).string(), "4000x3000", out);
    templates.push_back(util::read_file(out).value());
  }
  std::vector<testing::AssetRow> rows;
  fs::create_directories(lib.root / "photos");
  for (int i = 0; i < photos; ++i) {
    const std::string content = templates[i % templates.size()] + std::to_string(i);
    testing::AssetRow row;
    row.id = Uuid::new_v4().to_string();
    row.original_path = "photos/p" + std::to_string(i) + ".jpg";
    row.filename = "p" + std::to_string(i) + ".jpg";
    row.hash = hash::ContentHash::of_bytes(content);
    row.width = 4000;
    row.height = 3000;
    std::ofstream(lib.root / row.original_path, std::ios::binary) << content;
    rows.push_back(row);
  }
  testing::insert_assets(*lib.pool, rows);

  auto runtime = mlrt::process_runtime().fill(VORNELIC_BENCH_ORT_LIBRARY);
  if (!runtime) die("runtime", runtime.error().message);
  // As the program's session cache opens it: foreground threads, spinning on.
  const mlrt::InferenceOptions options{compute::pools_snapshot().foreground_inference_threads, true};
  auto session = mlrt::Session::from_file(**runtime, VORNELIC_BENCH_MODEL, options);
  if (!session) die("session", session.error().message);
  const auto segmenter = std::make_shared<const subject::Segmenter>(*session);
  const subject::SegmenterSource source = [&]() -> Result<std::shared_ptr<const subject::Segmenter>, mlrt::Error> {
    return segmenter;
  };

  // The split, measured step by step on every photo (the masks stored in a
  // library folder of their own); the inputs are kept for the bare runs.
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch / ".vornelic");
  std::vector<double> decode_s, resize_s, model_s, store_s;
  std::vector<std::vector<float>> inputs;
  for (const auto& row : rows) {
    auto t0 = Clock::now();
    auto photo = query::asset_image::decode_asset_rgba_max_edge(lib, row.id, 1024);
    if (!photo) die("decode", photo.error());
    decode_s.push_back(s_since(t0));
    t0 = Clock::now();
    inputs.push_back(subject::input_tensor(*photo));
    resize_s.push_back(s_since(t0));
    if (inputs.size() == 1) (void)segmenter->segment_input(inputs.back());  // warm the session
    t0 = Clock::now();
    auto mask = segmenter->segment_input(inputs.back());
    if (!mask) die("model", mask.error().message);
    model_s.push_back(s_since(t0));
    t0 = Clock::now();
    if (auto stored = editor::mask_file::write(scratch, row.hash, *mask); !stored) die("store", stored.error());
    store_s.push_back(s_since(t0));
  }

  // Bare runs and the command's work, photo by photo in turns, so that both
  // see the same machine.
  double bare = 0, command = 0;
  for (int i = 0; i < photos; ++i) {
    auto t0 = Clock::now();
    auto mask = segmenter->segment_input(inputs[i]);
    if (!mask) die("bare run", mask.error().message);
    bare += s_since(t0);
    t0 = Clock::now();
    const auto id = *Uuid::parse(rows[i].id);
    auto detected = subject::detect(lib, id, source);
    if (!detected) die("detect", detected.error().message);
    command += s_since(t0);
    if (!fs::is_regular_file(lib.root / editor::mask_file::relative_path(rows[i].hash))) die("detect", "no mask stored");
  }

  // A cut-out export of a 24-MP photo whose mask is stored: full decode, the
  // mask resampled into its alpha, the RGBA PNG written.
  const fs::path big = dir / "big.jpg";
  convert((data / "chelsea.png").string(), "6000x4000", big);
  testing::AssetRow big_row;
  big_row.id = Uuid::new_v4().to_string();
  big_row.original_path = "photos/big.jpg";
  big_row.filename = "big.jpg";
  big_row.hash = hash::ContentHash::of_bytes(util::read_file(big).value());
  fs::copy_file(big, lib.root / big_row.original_path);
  testing::insert_asset(*lib.pool, big_row);
  const auto big_id = *Uuid::parse(big_row.id);
  if (auto m = subject::detect(lib, big_id, source); !m) die("detect", m.error().message);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  auto t0 = Clock::now();
  auto cut = subject::cutout(lib, big_id, source);
  if (!cut) die("cut-out", cut.error().message);
  const double cut_s = s_since(t0);
  t0 = Clock::now();
  auto written = subject::save_cutout_png(*cut, out, subject::cutout_file_name(big_row.filename));
  if (!written) die("export", written.error());
  const double save_s = s_since(t0);

  std::printf("segmenter: real stand-in (IS-Net + adapter), [1,3,1024,1024] -> 1,048,576 logits, %zu intra thread(s)\n",
              options.intra_threads);
  std::printf("split per 12-MP photo (median of %d): decode to 1024 %.1f ms, stretch and input %.1f ms, "
              "model %.1f ms, mask encode and write %.1f ms\n",
              photos, 1000 * median(decode_s), 1000 * median(resize_s), 1000 * median(model_s),
              1000 * median(store_s));
  std::printf("bare model: %.1f ms per photo; subject_detect's work: %.1f ms per photo (%d photos)\n",
              1000 * bare / photos, 1000 * command / photos, photos);
  std::printf("cut-out export of a 6000 x 4000 photo: %.0f ms (decode and alpha %.0f ms, PNG write %.0f ms)\n",
              1000 * (cut_s + save_s), 1000 * cut_s, 1000 * save_s);
  std::printf("subject overhead ratio: %.3f\n", command / bare);
  return 0;
}
