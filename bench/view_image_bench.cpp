// Viewer renditions: milliseconds per photo the web view cannot decode (a
// 12-MP HEIC and TIFF, photo-like), rendered by view_image::render_view fitted
// to a 1920-pixel screen (edge 2048) and at full size, with the WebP sizes.
// The files are made with ImageMagick and heif-enc at run time.
//
// Usage: view_image_bench [fixture folder, default /tmp/vornelic-view-bench]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/run_program.h"
#include "core/util/file_io.h"
#include "core/view_image/render.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornelic;

namespace {

constexpr int kRounds = 5;

bool run(const std::vector<std::string>& argv) { return bench::run_program(argv, true); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vornelic-view-bench");
  fs::create_directories(dir);
  const fs::path png = dir / "photo.png", heic = dir / "photo.heic", tiff = dir / "photo.tif";
  if (!fs::exists(png) &&
      !run({"convert", "-size", "400x300", "-seed", "7", "plasma:fractal", "-resize", "4032x3024!", "-attenuate",
            "0.15", "+noise", "Gaussian", "PNG24:" + png.string()})) {
    std::fprintf(stderr, "could not make %s (is ImageMagick installed?)\n", png.c_str());
    return 1;
  }
  if (!fs::exists(heic) && !run({"heif-enc", "-q", "85", png.string(), "-o", heic.string()})) return 1;
  if (!fs::exists(tiff) && !run({"convert", png.string(), "-compress", "lzw", tiff.string()})) return 1;
  for (const fs::path& file : {heic, tiff}) {
    auto bytes = util::read_file(file);
    if (!bytes) return 1;
    for (std::uint32_t edge : {2048u, 0u}) {
      std::size_t size = 0;
      const auto start = Clock::now();
      for (int i = 0; i < kRounds; ++i) {
        auto rendered = view_image::render_view(*bytes, file, 6, edge);
        if (!rendered) {
          std::fprintf(stderr, "%s\n", rendered.error().display().c_str());
          return 1;
        }
        size = rendered->size();
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;
      std::printf("%-10s %-9s %8.1f ms  %8zu bytes\n", file.filename().c_str(), edge ? "fit 2048" : "full", ms, size);
    }
  }
  return 0;
}
