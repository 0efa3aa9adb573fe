// tag_bench: the scorer's speed, and what the tagging pass adds to its model.
//
// 1. 100,000 generated image embeddings scored against a 213-label matrix of
//    random unit vectors, on one thread and on every core: embeddings/s.
// 2. A generated encoder of the real input size and about the real encoder's
//    cost (3x3 convolutions over 224 x 224, ~4.3 GFLOPs per image) run bare on
//    prepared inputs, and through the whole pass (catalog rows, thumbnail
//    read and decode, resize, input, model, scoring, the store in one
//    transaction per asset) over the same number of thumbnails, in alternating
//    rounds in one process; beside it the pass without its model, and what
//    its own steps cost one by one on the calling thread (the pass runs them
//    on the background pool, whose threads have the lowest priority: on a
//    busy machine they wait far longer than they compute). Last line: the
//    pass time over the bare model time.
//
// Usage: tag_bench [assets per round (16)] [rounds (5)]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "core/compute/job.h"
#include "core/compute/pools.h"
#include "core/hash/sha256.h"
#include "core/jobs/pass_runner.h"
#include "core/library/paths.h"
#include "core/mlrt/runtime.h"
#include "core/mlrt/session.h"
#include "core/tags/label_embeddings.h"
#include "core/tags/label_vectors.h"
#include "core/tags/preprocess.h"
#include "core/tags/scene_encoder.h"
#include "core/tags/scene_tagger.h"
#include "core/tags/tag_pass.h"
#include "core/thumb_cache/render.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/file_io.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vornelic;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "tag_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<float> random_unit_rows(std::size_t rows, std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(rows * dim);
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0;
    for (std::size_t i = 0; i < dim; ++i) s += double(v[r * dim + i] = n(rng)) * v[r * dim + i];
    const float k = static_cast<float>(1 / std::sqrt(s));
    for (std::size_t i = 0; i < dim; ++i) v[r * dim + i] *= k;
  }
  return v;
}

void scoring() {
  constexpr std::size_t kEmbeddings = 100'000, kDim = 512, kLabels = 213;
  std::mt19937 rng(41);
  const auto labels = tags::label_embeddings::LabelEmbeddings::from_vectors(kDim, random_unit_rows(kLabels, kDim, rng), {});
  std::vector<float> embeddings(kEmbeddings * kDim);
  std::normal_distribution<float> n(0, 1);
  for (float& x : embeddings) x = n(rng);

  auto run = [&](std::size_t threads) {
    std::vector<std::thread> pool;
    std::vector<std::size_t> kept(threads, 0);
    const auto t0 = Clock::now();
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (std::size_t e = t; e < kEmbeddings; e += threads) {
          auto s = tags::label_embeddings::score_labels({embeddings.data() + e * kDim, kDim}, labels);
          if (!s) die("score", tags::label_embeddings::display(s.error()));
          kept[t] += s->size();
        }
      });
    for (auto& th : pool) th.join();
    const double secs = seconds_since(t0);
    std::size_t total = 0;
    for (auto k : kept) total += k;
    std::printf("scoring %zu embeddings x %zu labels on %zu thread(s): %.3f s, %.0f embeddings/s (%zu labels kept)\n",
                kEmbeddings, kLabels, threads, secs, kEmbeddings / secs, total);
  };
  run(1);
  run(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}

// A thumbnail-like picture: a smooth gradient of 512 x 384.
std::string thumbnail_webp(int seed) {
  util::RgbaImage img{512, 384, {}};
  img.pixels.reserve(512 * 384 * 4);
  for (int y = 0; y < 384; ++y)
    for (int x = 0; x < 512; ++x)
      img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>((x + seed * 37) & 255),
                                           static_cast<std::uint8_t>((y + seed * 11) & 255),
                                           static_cast<std::uint8_t>((x + y) / 4 & 255), 255});
  auto webp = thumb_cache::encode_webp_lossy(img);
  if (!webp) die("webp", "encoding failed");
  return *webp;
}

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::atoi(argv[1]) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  scoring();

  auto loaded = mlrt::process_runtime().fill(VORNELIC_BENCH_ORT_LIBRARY);
  if (!loaded) die("runtime", loaded.error().message);
  const mlrt::InferenceOptions options{compute::pools_snapshot().background_inference_threads, false};
  auto session = mlrt::Session::from_file(**loaded, VORNELIC_BENCH_MODEL, options);
  if (!session) die("session", session.error().message);
  auto encoder = tags::SceneEncoder::create(*session);
  if (!encoder) die("encoder", encoder.error());
  auto label_bytes = util::read_file(VORNELIC_BENCH_LABELS);
  if (!label_bytes) die("labels", label_bytes.error().display());
  auto vectors = tags::load_label_vectors(*label_bytes);
  if (!vectors) die("labels", vectors.error());

  // The same thumbnails both ways: decoded and turned into inputs up front for
  // the bare runs, read from the library by the pass.
  std::vector<std::string> thumbs;
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < assets; ++i) {
    thumbs.push_back(thumbnail_webp(i));
    auto img = thumb_cache::decode_still(thumbs.back(), "t.webp");
    if (!img) die("decode", img.error().text());
    inputs.push_back(tags::preprocess::clip_input_tensor(tags::preprocess::resize_center_crop(*img)));
  }
  // Bare runs on the background pool too, as the pass's are: the same thread
  // priority on both sides.
  auto bare = [&] {
    const auto t0 = Clock::now();
    for (const auto& in : inputs) {
      auto ran = compute::wait_on_pool(compute::background_pool(), [&] {
        const mlrt::TensorView view = mlrt::TensorView::f32(in, {1, 3, 224, 224});
        auto out = (*session)->run(std::span<const mlrt::TensorView>(&view, 1));
        if (!out) die("bare run", out.error().message);
        return true;
      });
      if (!ran) die("bare run", ran.error().display());
    }
    return seconds_since(t0);
  };

  jobs::PassRunner runner(jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; }));
  // `model`: false runs the pass with an image-to-labels step that returns at
  // once, which leaves what the pass itself costs.
  auto pass = [&](int round, bool model = true) {
    testing::TempDir dir;
    const auto root = dir / "Lib";
    std::filesystem::create_directories(root / ".vornelic");
    auto pool = testing::open_catalog_file(dir / "catalog.db");
    std::vector<testing::AssetRow> rows;
    for (int i = 0; i < assets; ++i) {
      testing::AssetRow row;
      // Wide enough for any two ints, though the bench keeps both to six digits.
      char id[64];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%06d%06d", round, i);
      row.id = id;
      row.original_path = std::string("p/") + id + ".jpg";
      row.filename = row.original_path;
      row.hash = hash::ContentHash::of_bytes(row.id);
      row.imported_at = 1000 + i;
      rows.push_back(row);
      const auto path = library::thumbnail_path(root, row.hash, 512);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << thumbs[i];
    }
    testing::insert_assets(*pool, rows);
    testing::insert_thumb_rows(*pool, root, rows);
    jobs::PassRequest request;
    request.kind = jobs::PassKind::tags;
    request.cancel = jobs::JobKind::tag_scan;
    auto context = runner.begin(request);
    if (!context) die("pass", context.error().display());
    auto config = tags::job_input(root, tags::scene_tagger(*encoder, *vectors, context->cancel()));
    if (!model)
      config.tag_image = [](const util::RgbaImage& img) -> Result<std::vector<tags::LabelScore>, tags::EncodeFailure> {
        // The preprocessing stays: it is the pass's work, not the model's.
        (void)tags::preprocess::clip_input_tensor(tags::preprocess::resize_center_crop(img));
        return std::vector<tags::LabelScore>{{"dog", 0.5f}};
      };
    const auto t0 = Clock::now();
    auto n = tags::run_batches(config, *pool, *context);
    const double secs = seconds_since(t0);
    if (!n || *n != static_cast<std::uint32_t>(assets)) die("pass", n ? "not every asset was tagged" : n.error());
    return secs;
  };

  // What the pass's own steps cost on these thumbnails, step by step: the
  // file read and decode, the resize, crop and input values.
  testing::TempDir split_dir;
  for (int i = 0; i < assets; ++i)
    std::ofstream(split_dir / ("t" + std::to_string(i) + ".webp"), std::ios::binary) << thumbs[i];
  std::vector<double> read_s, crop_s, input_s;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < assets; ++i) {
      auto t0 = Clock::now();
      auto img = tags::load_thumbnail(split_dir.path(), "t" + std::to_string(i) + ".webp");
      if (!img) die("read", img.error());
      read_s.push_back(seconds_since(t0));
      t0 = Clock::now();
      const auto square = tags::preprocess::resize_center_crop(*img);
      crop_s.push_back(seconds_since(t0));
      t0 = Clock::now();
      (void)tags::preprocess::clip_input_tensor(square);
      input_s.push_back(seconds_since(t0));
    }

  (void)bare();  // warm the session
  std::vector<double> bare_s, pass_s, empty_s;
  for (int r = 0; r < rounds; ++r) {
    bare_s.push_back(bare());
    pass_s.push_back(pass(r));
    empty_s.push_back(pass(rounds + r, false));
  }
  const double b = median(bare_s), p = median(pass_s), e = median(empty_s);
  std::printf("encoder: generated, [1,3,224,224] -> [1,512], 3x3 convolutions to 48 channels (~4.3 GFLOPs), "
              "%zu intra thread(s)\n", options.intra_threads);
  std::printf("bare model: %.1f ms per image; tag pass: %.1f ms per image (%d images, median of %d rounds)\n",
              1000 * b / assets, 1000 * p / assets, assets, rounds);
  std::printf("the pass without its model (read, decode, resize, store in one transaction): %.1f ms per image\n",
              1000 * e / assets);
  std::printf("of which read and decode %.2f ms, resize and crop %.2f ms, input values %.2f ms (medians); "
              "the rest is the store\n",
              1000 * median(read_s), 1000 * median(crop_s), 1000 * median(input_s));
  std::printf("tag pass overhead ratio: %.3f\n", p / b);
  return 0;
}
