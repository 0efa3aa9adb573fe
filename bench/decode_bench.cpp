// Still-image decode throughput in megapixels per second of source image:
// 12-MP and 24-MP JPEGs decoded full size and DCT-scaled for a 512-pixel
// thumbnail, and 12-MP HEIC, PNG and WebP files decoded full size. When
// vipsthumbnail (libvips-tools, see scripts/bench-setup) is on the PATH, the same
// files go through it at 512 pixels and the ratio of its time to ours is printed.
// vipsthumbnail's start-up (measured on a 16x16 file) is taken off its times;
// what remains still includes its resize and the writing of its small output.
//
// Usage: decode_bench [fixture folder, default /tmp/vornelic-decode-bench] [runs, default 5]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/run_program.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/still_decoder.h"
#include "core/util/file_io.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornelic;

namespace {

bool run(const std::vector<std::string>& argv, bool quiet = true) { return bench::run_program(argv, quiet); }

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all(path);
  std::size_t start = 0;
  while (start <= all.size()) {
    const auto end = std::min(all.find(':', start), all.size());
    if (fs::exists(fs::path(all.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

void make(const fs::path& out, const std::vector<std::string>& argv) {
  if (fs::exists(out)) return;
  std::printf("making %s ...\n", out.filename().c_str());
  std::fflush(stdout);
  if (!run(argv)) {
    std::fprintf(stderr, "could not make %s (are the fixture tools installed?)\n", out.c_str());
    std::exit(1);
  }
}

// A photo-like picture: smooth fractal structure with fine grain, so that the
// entropy coder has real work (a flat gradient would flatter every decoder).
void make_photo(const fs::path& out, int w, int h) {
  make(out, {"convert", "-size", std::to_string(w / 10) + "x" + std::to_string(h / 10), "-seed", "7", "plasma:fractal",
             "-resize", std::to_string(w) + "x" + std::to_string(h) + "!", "-attenuate", "0.15", "+noise", "Gaussian",
             "-quality", "90", out.string()});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_runs(int runs, const std::function<void()>& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(t);
}

struct Row {
  std::string label;
  fs::path file;
  bool scaled;  // DCT-scaled JPEG decode towards 512 pixels
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vornelic-decode-bench");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::create_directories(dir);

  const fs::path j12 = dir / "photo12.jpg", j24 = dir / "photo24.jpg";
  make_photo(j12, 4000, 3000);
  make_photo(j24, 6000, 4000);
  const fs::path png = dir / "photo12.png", webp = dir / "photo12.webp", heic = dir / "photo12.heic";
  const fs::path png24 = dir / "photo12-rgb.png";
  make(png, {"convert", j12.string(), png.string()});
  make(png24, {"convert", j12.string(), "PNG24:" + png24.string()});
  make(webp, {"cwebp", "-quiet", "-q", "80", png24.string(), "-o", webp.string()});
  make(heic, {"heif-enc", "-q", "80", png24.string(), "-o", heic.string()});

  const std::vector<Row> rows = {
      {"JPEG 12 MP full", j12, false},   {"JPEG 12 MP scaled", j12, true}, {"JPEG 24 MP full", j24, false},
      {"JPEG 24 MP scaled", j24, true},  {"HEIC 12 MP full", heic, false}, {"PNG 12 MP full", png, false},
      {"WebP 12 MP full", webp, false},
  };
  const bool vips = on_path("vipsthumbnail");
  double vips_startup = 0;
  if (vips) {
    const fs::path tiny = dir / "tiny.png";
    make(tiny, {"convert", "-size", "16x16", "xc:gray", tiny.string()});
    vips_startup = time_runs(runs, [&] {
      if (!run({"vipsthumbnail", tiny.string(), "-s", "512", "-o", (dir / "vips-tiny.jpg").string()})) std::exit(1);
    });
    std::printf("\nvipsthumbnail start-up (16x16 file): %.1f ms, taken off the figures below\n", vips_startup * 1e3);
  }
  std::printf("\n%-20s %10s %10s %12s %10s", "file", "out", "ms", "MP/s", "");
  if (vips) std::printf(" %14s %10s", "vipsthumb ms", "vips/ours");
  std::printf("\n");

  for (const auto& row : rows) {
    auto bytes = util::read_file(row.file);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", row.file.c_str());
      return 1;
    }
    std::uint32_t src_w = 0, src_h = 0, out_w = 0, out_h = 0;
    auto full = thumb_cache::decode_still(*bytes, row.file);
    if (!full) {
      std::fprintf(stderr, "%s: %s\n", row.label.c_str(), full.error().display().c_str());
      return 1;
    }
    src_w = full->width;
    src_h = full->height;
    const double secs = time_runs(runs, [&] {
      if (row.scaled) {
        auto image = thumb_cache::decode_jpeg_scaled(*bytes, 512);
        if (!image) std::exit(1);
        out_w = image->width, out_h = image->height;
      } else {
        auto image = thumb_cache::decode_still(*bytes, row.file);
        if (!image) std::exit(1);
        out_w = image->width, out_h = image->height;
      }
    });
    const double mp = static_cast<double>(src_w) * src_h / 1e6;
    const std::string out = std::to_string(out_w) + "x" + std::to_string(out_h);
    std::printf("%-20s %10s %10.1f %12.1f %10s", row.label.c_str(), out.c_str(), secs * 1e3, mp / secs, "");
    if (vips) {
      const fs::path thumb = dir / "vips-out.jpg";
      const double vsecs = time_runs(runs, [&] {
        if (!run({"vipsthumbnail", row.file.string(), "-s", "512", "-o", thumb.string()})) std::exit(1);
      });
      const double net = std::max(0.0, vsecs - vips_startup);
      std::printf(" %14.1f %10.2f", net * 1e3, net / secs);
    }
    std::printf("\n");
  }
  if (!vips) std::printf("\n(vipsthumbnail not found: run scripts/bench-setup for the side-by-side figures)\n");
  return 0;
}
