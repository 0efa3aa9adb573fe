// The export of an edited photo next to vips doing a comparable pipeline on the
// same 24-MP camera-like JPEG, one thread each and all cores each, and the
// editor preview's source pixels at a 2048-pixel edge.
//
// Ours: decode, exposure/contrast/saturation/warmth, a 7-degree rotation with a
// crop, JPEG quality 92 (editor::render_export_bytes). vips: jpegload, linear,
// rotate, crop, jpegsave Q=92, one command per step with uchar .v files in
// /dev/shm between them (the command-line tools cannot chain in one process).
// The single-thread figures come from a child process pinned to one CPU (the
// pools size themselves from the CPU affinity) and vips --vips-concurrency=1.
//
// Usage: editor_bench [fixture folder, default /tmp/vornelic-editor-bench] [--preview-only]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/run_program.h"
#include "core/editor/crop.h"
#include "core/editor/export.h"
#include "core/editor/preview.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/resample.h"
#include "core/util/file_io.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornelic;

namespace {

constexpr int kRounds = 5;
constexpr int kPreviewRounds = 20;
constexpr std::uint32_t kWidth = 6000, kHeight = 4000;  // 24 MP
constexpr float kDegrees = 7.0f;
constexpr std::uint32_t kKeepW = 5200, kKeepH = 3400;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

editor::CropRotate the_crop() {
  const auto canvas = editor::crop::canvas_size(kWidth, kHeight, kDegrees);
  return {(canvas.width - kKeepW) / 2, (canvas.height - kKeepH) / 2, kKeepW, kKeepH, kDegrees};
}

// The child: our export, kRounds times; prints the median and writes it to `out`.
int measure(const fs::path& photo, bool one_core, const fs::path& out) {
  if (one_core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 1;
  }
  const editor::EditStack stack{
      {editor::Adjust{.exposure = 0.3f, .contrast = 0.15f, .saturation = 0.2f, .warmth = 0.1f}, the_crop()}};
  const editor::ExportSource source{photo.parent_path(), photo.filename().string()};
  std::vector<double> times;
  std::size_t size = 0;
  for (int i = 0; i < kRounds + 1; ++i) {
    const auto start = Clock::now();
    auto bytes = editor::render_export_bytes(stack, source, {.orientation = 1, .quality = 92}, nullptr);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
      return 1;
    }
    if (i > 0) times.push_back(ms_since(start));  // the first round warms the page cache and the tables
    size = bytes->size();
  }
  const double ms = median(times);
  std::printf("ours  %-9s %8.0f ms  %9zu bytes\n", one_core ? "1 thread" : "all cores", ms, size);
  std::ofstream(out) << ms;
  return 0;
}

double run_ours(const char* self, const fs::path& photo, bool one_core, const fs::path& dir) {
  const fs::path out = dir / (one_core ? "ours-1.txt" : "ours-all.txt");
  if (!bench::run_program({self, "--measure", photo.string(), one_core ? "1" : "all", out.string()}, false)) return -1;
  double ms = -1;
  std::ifstream(out) >> ms;
  return ms;
}

double run_vips(const fs::path& photo, bool one_thread, const fs::path& shm) {
  const auto crop = the_crop();
  auto with = [&](std::vector<std::string> argv) {
    if (one_thread) argv.insert(argv.begin() + 1, "--vips-concurrency=1");
    return bench::run_program(argv, true);
  };
  const std::string lin = (shm / "lin.v").string(), rot = (shm / "rot.v").string(), cut = (shm / "cut.v").string(),
                    out = (shm / "vips-out.jpg").string();
  std::vector<double> times;
  for (int i = 0; i < kRounds + 1; ++i) {
    const auto start = Clock::now();
    const bool ok = with({"vips", "linear", photo.string(), lin, "1.2", "8", "--uchar"}) &&
                    with({"vips", "rotate", lin, rot, std::to_string(kDegrees)}) &&
                    with({"vips", "crop", rot, cut, std::to_string(crop.rect_x), std::to_string(crop.rect_y),
                          std::to_string(crop.rect_w), std::to_string(crop.rect_h)}) &&
                    with({"vips", "jpegsave", cut, out, "--Q", "92"});
    if (!ok) return -1;
    if (i > 0) times.push_back(ms_since(start));
  }
  for (const auto& f : {lin, rot, cut}) fs::remove(f);
  const double ms = median(times);
  std::printf("vips  %-9s %8.0f ms  %9ju bytes\n", one_thread ? "1 thread" : "all cores", ms,
              static_cast<std::uintmax_t>(fs::file_size(out)));
  return ms;
}

void preview_p95(const fs::path& photo) {
  auto bytes = util::read_file(photo);
  if (!bytes) return;
  std::vector<double> times;
  std::uint32_t w = 0, h = 0;
  for (int i = 0; i < kPreviewRounds + 1; ++i) {
    const auto start = Clock::now();
    auto image = editor::preview::source_pixels(*bytes, photo, 1, 2048);
    const double ms = ms_since(start);
    if (!image) {
      std::fprintf(stderr, "%s\n", image.error().c_str());
      return;
    }
    w = image->width, h = image->height;
    if (i > 0) times.push_back(ms);
  }
  // Where the time goes: the decode the preview's rule picks, and the resize.
  std::vector<double> decode_ms, resize_ms;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto decoded = thumb_cache::decode_jpeg_scaled(*bytes, 2048);
    decode_ms.push_back(ms_since(start));
    if (!decoded) return;
    start = Clock::now();
    const auto size = thumb_cache::fit_size(decoded->width, decoded->height, 2048);
    auto resized = thumb_cache::resize(*decoded, size.width, size.height, thumb_cache::Filter::Lanczos3,
                                        thumb_cache::RowPool::foreground);
    resize_ms.push_back(ms_since(start));
  }
  std::printf("  of which: decode %.1f ms, Lanczos3 resize %.1f ms (medians)\n", median(decode_ms), median(resize_ms));
  std::sort(times.begin(), times.end());
  const double p95 = times[static_cast<std::size_t>(std::ceil(0.95 * times.size())) - 1];
  std::printf("editor_source_rgba 24 MP at maxEdge 2048 (%ux%u): median %.1f ms, p95 %.1f ms\n", w, h,
              median(times), p95);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--measure")
    return measure(argv[2], std::string(argv[3]) == "1", argv[4]);
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vornelic-editor-bench");
  fs::create_directories(dir);
  const fs::path photo = dir / "camera.jpg";
  // Camera-like: detail and sensor noise, 4:2:0, quality 92.
  if (!fs::exists(photo) &&
      !bench::run_program({"convert", "-size", "600x400", "-seed", "11", "plasma:fractal", "-resize",
                           std::to_string(kWidth) + "x" + std::to_string(kHeight) + "!", "-attenuate", "0.2", "+noise",
                           "Gaussian", "-sampling-factor", "2x2", "-quality", "92", photo.string()})) {
    std::fprintf(stderr, "could not make %s (is ImageMagick installed?)\n", photo.c_str());
    return 1;
  }
  if (argc > 2 && std::string(argv[2]) == "--preview-only") {
    preview_p95(photo);
    return 0;
  }
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : dir;
  std::printf("export of %s (%ux%u): exposure, contrast, saturation, warmth, %.0f-degree rotation, %ux%u crop, Q92\n",
              photo.c_str(), kWidth, kHeight, kDegrees, kKeepW, kKeepH);
  const double ours1 = run_ours(argv[0], photo, true, dir);
  const double vips1 = run_vips(photo, true, shm);
  const double ours = run_ours(argv[0], photo, false, dir);
  const double vips = run_vips(photo, false, shm);
  if (ours1 < 0 || ours < 0) return 1;
  if (vips1 < 0 || vips < 0) std::printf("vips not available (scripts/install-deps installs libvips-tools)\n");
  preview_p95(photo);
  if (vips > 0) std::printf("export ratio: %.2f\n", vips / ours);
  return 0;
}
