// The face pass on 200 photos made here from skimage's faces pasted at several
// sizes into 12-MP backgrounds, with the real stand-in models, next to the bare
// model runs on the same inputs in the same process; then the clusterer alone
// on generated embeddings.
//   face_bench [photos=200] [cluster_faces=100000]
//   face_bench --cluster-only [cluster_faces=100000]   (no models needed)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>

#include "bench/bench_host.h"
#include "core/compute/pools.h"
#include "core/faces/align.h"
#include "core/faces/cluster.h"
#include "core/faces/face_models.h"
#include "core/faces/face_pipeline.h"
#include "core/faces/face_store.h"
#include "core/jobs/pass_runner.h"
#include "core/library/db/transaction.h"
#include "core/library/library.h"
#include "core/library/library_boot.h"
#include "core/faces/embedding.h"
#include "core/util/file_io.h"
#include <fstream>
#include <future>

// Times the face pass end to end against the bare cost of its models. Four template pictures feed
// both sides: a temporary library is filled with copies of them for the real pass, and each
// template is also taken once through decode, detection, embedding and clustering, with those
// times scaled up to the photo count. Both sides use the same loaded models, so loading is in
// neither figure, and the bare runs finish before the pass starts. The clusterer measurement needs
// neither library nor models, which is why it can run alone.
extern char** environ;

namespace {

using namespace vornelic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "face_bench: %s\n", what.c_str());
  std::exit(1);
}

double s_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Starts the program through the PATH without a shell and waits for it. A failed start, a non-zero
// exit or a death by signal ends the whole benchmark, so callers need no check.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array has to end in a null pointer. The other pointers borrow from argv, which
  // outlives the spawn.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code means something only after a normal exit, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
}

using vornelic::bench::Host;

const fs::path kData = "/usr/lib/python3/dist-packages/skimage/data";

// Four 4000 x 3000 templates: the two faces at several sizes on a gradient.
std::vector<fs::path> make_templates(const fs::path& dir) {
  // The offsets used below keep the two pictures apart at each of these sizes: the widest first
  // one, 1600, spans x 300 to 1900, and the second starts at 2200.
  struct Layout {
    int astro, camera;  // pasted sizes
  } layouts[] = {{512, 512}, {900, 300}, {300, 1200}, {1600, 700}};
  std::vector<fs::path> out;
  int i = 0;
  for (const auto& l : layouts) {
    const fs::path p = dir / ("template" + std::to_string(i++) + ".jpg");
    // The parentheses confine each resize to the picture read inside them, so the canvas stays
    // 4000 x 3000. As no shell is involved they are passed unescaped.
    run({"convert", "-size", "4000x3000", "gradient:#405060-#a0b0a0", "(", (kData / "astronaut.png").string(),
         "-resize", std::to_string(l.astro) + "x" + std::to_string(l.astro), ")", "-geometry", "+300+400",
         "-composite", "(", (kData / "camera.png").string(), "-resize",
         std::to_string(l.camera) + "x" + std::to_string(l.camera), ")", "-geometry", "+2200+900", "-composite",
         "-quality", "90", p.string()});
    out.push_back(p);
  }
  return out;
}

// Adds independent noise to each component and scales the result back to unit length, so it can be
// compared with other normalized embeddings.
std::vector<float> noisy(const std::vector<float>& centre, std::mt19937& rng, float spread) {
  std::normal_distribution<float> n(0, spread);
  std::vector<float> v(centre.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = centre[i] + n(rng);
  faces::l2_normalize(v);
  return v;
}

// The clusterer alone on generated embeddings: people of 20 faces each, added
// and flushed every 64 as the pass does after each batch.
void cluster_bench(int cluster_faces) {
  // The fixed seed repeats the same embeddings from run to run, which lets the grouping hash be
  // compared between builds. The ids below are random, so they must stay out of that hash.
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 1);
  std::vector<std::vector<float>> people;
  // The extra person keeps the modulus below from being zero when fewer than 20 faces are asked
  // for. For 100000 faces it gives 5001 people, so a few of them get 19 faces instead of 20.
  for (int p = 0; p < cluster_faces / 20 + 1; ++p) {
    std::vector<float> c(512);
    for (auto& x : c) x = n(rng);
    faces::l2_normalize(c);
    people.push_back(std::move(c));
  }
  std::vector<std::vector<float>> embeddings;
  // Faces go round the people in turn, so neighbours in the input belong to different people. A
  // spread of 0.02 over 512 components adds noise of length about 0.45 to a unit centre, which
  // leaves two faces of one person at a cosine near 0.83.
  for (int i = 0; i < cluster_faces; ++i) embeddings.push_back(noisy(people[i % people.size()], rng, 0.02f));
  std::vector<Uuid> ids(static_cast<std::size_t>(cluster_faces));
  for (auto& id : ids) id = Uuid::new_v4();
  faces::cluster::FaceClusterer clusterer;
  const auto c_start = Clock::now();
  for (int i = 0; i < cluster_faces; ++i) {
    (void)clusterer.add(ids[static_cast<std::size_t>(i)], embeddings[i]);
    if (i % 64 == 63) clusterer.flush();
  }
  // Takes in the faces after the last full group of 64: with 100000 faces, the final 32.
  clusterer.flush();
  const double c_s = s_since(c_start);
  std::printf("cluster %d faces s: %.2f\n", cluster_faces, c_s);
  // The grouping itself, free of the ids a flush draws: each face's person
  // numbered by the first face that had it, hashed in face order.
  std::map<Uuid, std::size_t> face_index, person_number;
  for (std::size_t i = 0; i < ids.size(); ++i) face_index[ids[i]] = i;
  std::vector<std::size_t> person_of(ids.size(), 0);
  std::size_t founded = 0;
  for (const auto& a : clusterer.take_assignments()) {
    founded += a.new_person ? 1 : 0;
    // The map's size is read before the insertion, so the first new person gets 0, the next 1, and
    // a known person keeps its number.
    person_of[face_index.at(a.face_id)] = person_number.try_emplace(a.person_id, person_number.size()).first->second;
  }
  std::uint64_t h = 1469598103934665603ULL;
  // Multiplying after each xor makes the order count: the same numbers given to different faces
  // change the result.
  for (std::size_t p : person_of) h = (h ^ p) * 1099511628211ULL;
  std::printf("cluster people: %zu (founded %zu), grouping hash: %016llx\n", person_number.size(), founded,
              static_cast<unsigned long long>(h));
  // A smaller run is scaled with the square: each face meets every cell of
  // every person so far, and the people grow with the faces here.
  const double ratio = 100'000.0 / cluster_faces;
  // A run of 50000 faces has ratio 2, so its time is multiplied by 4. At 100000 the measured time
  // is printed unchanged.
  std::printf("cluster 100k faces s: %.1f%s\n", c_s * ratio * ratio,
              cluster_faces == 100'000 ? "" : " (from the run above, growing with the square)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--cluster-only") {
    cluster_bench(argc > 2 ? std::atoi(argv[2]) : 100'000);
    return 0;
  }
  const int photos = argc > 1 ? std::atoi(argv[1]) : 200;
  const int cluster_faces = argc > 2 ? std::atoi(argv[2]) : 100'000;
  ::setenv("ORT_DYLIB_PATH", VORNELIC_BENCH_ORT_LIBRARY, 0);
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/face-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("no temp folder");
  const fs::path dir = pattern;

  auto device = library::DeviceContext::create(dir / "local", "bench");
  if (!device) die(device.error().display());
  Host host(&*device);
  if (auto made = library::library_boot::create_library(dir / "lib", host); !made) die(made.error());
  auto lib = host.current;

  const auto templates = make_templates(dir);
  std::vector<std::string> bytes;
  // Holding the files in memory keeps disk reads out of the bare decode time.
  for (const auto& t : templates) bytes.push_back(util::read_file(t).value());
  {
    auto conn = lib->pool->acquire();
    if (!conn) die("no connection");
    // One transaction covers all the inserts, so there is a single commit instead of one per
    // photo.
    auto tx = library::db::Transaction::immediate(**conn);
    if (!tx) die("no transaction");
    fs::create_directories(lib->root / "photos");
    for (int i = 0; i < photos; ++i) {
      // The same pictures with a different tail after the image: other files, same pixels.
      const std::string content = bytes[i % bytes.size()] + std::to_string(i);
      const std::string rel = "photos/p" + std::to_string(i) + ".jpg";
      std::ofstream(lib->root / rel, std::ios::binary) << content;
      // The hash covers the tail too, so photos 0 and 4, both from the first template, still count
      // as different content.
      const auto hash = hash::ContentHash::of_bytes(content);
      auto st = (*conn)->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
          "VALUES (?1, 'photo', ?2, ?3, 'p.jpg', ?4)");
      if (!st) die("prepare");
      st->bind(1, Uuid::new_v4().to_string()).bind(2, rel).bind_blob(3, hash.bytes).bind(4, std::int64_t{i});
      if (!st->run()) die("insert");
    }
    if (!tx->commit()) die("commit");
  }

  model_download::ModelSet set;
  set.models_dir = VORNELIC_BENCH_FACE_MODELS;
  const mlrt::InferenceOptions options{compute::pools_snapshot().background_inference_threads, false};
  auto models = faces::load_face_models(set, set.models_dir / "scrfd_10g_bnkps.onnx",
                                        set.models_dir / "glintr100.onnx", options);
  if (!models) die(models.error());

  // The bare runs: decode, detect, align + embed, cluster, writes, one by one,
  // on a background-pool thread as the pass's analyses run (its priority, its
  // share of a loaded machine).
  double decode_s = 0, detect_s = 0, embed_s = 0, cluster_s = 0, write_s = 0;
  std::uint64_t faces_found = 0;
  // The main thread blocks on this promise, which keeps the locals captured by reference alive and
  // makes the totals complete before they are read.
  std::promise<void> bare_done;
  compute::background_pool()->submit([&] {
    auto scratch = std::make_shared<faces::PixelScratch>();
    faces::SharedClusterer clusterer;
    for (std::size_t t = 0; t < templates.size(); ++t) {
      auto start = Clock::now();
      // The pixel buffer is lent to the decoder and given back at the end of the round, so later
      // templates can reuse its memory.
      std::vector<std::uint8_t> lent = scratch->take();
      auto photo = faces::decode_image_bytes(bytes[t], templates[t], faces::kAnalysisTarget, {&lent, true});
      if (!photo) die(photo.error());
      decode_s += s_since(start);
      start = Clock::now();
      auto found = (*models)->detector->detect(photo->image);
      if (!found) die(found.error().display());
      detect_s += s_since(start);
      start = Clock::now();
      std::vector<faces::AnalyzedFace> kept;
      for (const auto& d : *found) {
        if (!faces::keep_detection(d, photo->scale, 60, 0.6f, 0.6f)) continue;
        auto aligned = faces::align::align_face(photo->image, d.landmarks);
        // A face that cannot be aligned is skipped, while a failing embedder ends the benchmark.
        if (!aligned) continue;
        auto e = (*models)->embedder->embed(*aligned);
        if (!e) die(e.error().display());
        // Only the id and the embedding are read from these entries afterwards, so the fixed
        // numbers do not affect the timing.
        kept.push_back({std::move(*e), Uuid::new_v4(), 0, 0, 0.1, 0.1, d.score});
      }
      embed_s += s_since(start);
      faces_found += kept.size();
      start = Clock::now();
      for (const auto& f : kept) (void)clusterer.with([&](auto& c) { return c.add(f.id, f.embedding); });
      clusterer.with([](auto& c) { c.flush(); });
      cluster_s += s_since(start);
      scratch->give_back(std::move(photo->image.pixels));
    }
    // With 200 photos and four templates each time is multiplied by 50. Templates weigh equally
    // even when the photo count does not divide evenly. The write time is left out, as it is
    // measured over the full count.
    const double per = static_cast<double>(photos) / templates.size();
    decode_s *= per, detect_s *= per, embed_s *= per, cluster_s *= per;
    faces_found = static_cast<std::uint64_t>(faces_found * per);
    // Writes: the faces of each photo in its transaction, measured on a scratch asset.
    auto start = Clock::now();
    for (int i = 0; i < photos; ++i) {
      std::vector<faces::AnalyzedFace> two;
      for (int k = 0; k < 2; ++k) {
        std::vector<float> v(512, 0.0f);
        // A single 1 gives a unit-length vector without running a model, and the two faces get
        // different ones.
        v[k] = 1;
        two.push_back({v, Uuid::new_v4(), 0.5 * k, 0, 0.1, 0.1, 0.9f});
      }
      (void)faces::store_asset_faces(*lib->pool, Uuid::new_v4(), two, 1);
    }
    write_s = s_since(start);
    bare_done.set_value();
  });
  bare_done.get_future().wait();
  // Decoding, clustering and writes are left out here, so they count as overhead in the final
  // ratio: 1.30 means the pass took 30% longer than the models alone.
  const double bare_models_s = detect_s + embed_s;

  jobs::PassRunner runner{jobs::ActivityTracker([] { return false; }, jobs::kActivityCooldown),
                          jobs::BackgroundGate([] { return false; })};
  jobs::PassRequest request;
  request.kind = jobs::PassKind::faces;
  request.cancel = jobs::JobKind::face_scan;
  // Hands over the models already loaded, so the pass time contains no loading.
  const auto source = [&]() -> Result<std::shared_ptr<const faces::FaceModels>, std::string> { return *models; };
  const auto start = Clock::now();
  auto ran = runner.run(request, [&](jobs::PassContext& pass) {
    return faces::face_pipeline::run_face_pass(*lib, pass, source, faces::face_pipeline::face_job_config(*lib));
  });
  const double pass_s = s_since(start);
  if (!ran || !*ran) die("the pass failed");
  std::printf("photos: %d (12 MP JPEG), faces: %llu\n", photos, static_cast<unsigned long long>(faces_found));
  // The pass's own faces are not counted; faces/s uses the number scaled up from the bare runs.
  std::printf("face pass s: %.2f, photos/s: %.2f, faces/s: %.2f\n", pass_s, photos / pass_s, faces_found / pass_s);
  std::printf("split s: decode %.2f, detect %.2f, align+embed %.2f, cluster %.3f, writes %.2f\n", decode_s, detect_s,
              embed_s, cluster_s, write_s);
  std::printf("bare model runs s: %.2f\n", bare_models_s);
  std::printf("face pass overhead ratio: %.2f\n", pass_s / bare_models_s);

  cluster_bench(cluster_faces);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are out.
  fs::remove_all(dir, ec);
  return 0;
}
