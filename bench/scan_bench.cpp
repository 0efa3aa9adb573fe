// Source scanning against find, and EXIF extraction against exiftool, on trees
// made here: 100,000 small files in 1,000 folders (scan), and 1,000 camera-like
// JPEGs (EXIF). Both sides read from the page cache (one warm-up run each); the
// best of a few runs is printed.
//
// Usage: scan_bench [work folder, default: a new folder under $TMPDIR]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/run_program.h"
#include "core/exif/parse.h"
#include "core/scan/walk.h"
#include "core/util/file_io.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kJpegs = 1000;
constexpr int kRuns = 10;  // the best of several: other work on the machine only slows a run down

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program (argv, no shell) with its output discarded; its wall time.
double run_quiet(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  // A failed program ends the benchmark, because the short time of a run that broke off would
  // otherwise win as the best one.
  if (!vornelic::bench::run_program(argv)) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  // The time covers fork, exec and the program's own start as well as its work, since run_program
  // returns only after the child has ended.
  return seconds_since(start);
}

void write_small(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // perror follows directly on either failure, while errno still belongs to it. The descriptor is
  // left to the process exit in that case.
  if (fd < 0 || !vornelic::util::write_all(fd, bytes)) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void make_tree(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      write_small(folder / ("IMG_" + std::to_string(f) + ".jpg"), "small file body");
  }
}

// One JPEG with the tags a camera writes, copied kJpegs times.
void make_jpegs(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path first = dir / "IMG_0000.jpg";
  // The picture is generated once and tagged once. Starting both tools for each of the thousand
  // files would make the set-up far longer.
  run_quiet({"convert", "-size", "640x480", "plasma:fractal", "-quality", "85", first.string()});
  // -overwrite_original matters here: without it exiftool leaves a backup beside the picture, and
  // main, which takes every entry of this folder, would count that as one more file. -n lets the
  // values be given as plain numbers, such as 0.004 for an exposure of 1/250 s.
  run_quiet({"exiftool", "-q", "-overwrite_original", "-n", "-Make=Canon", "-Model=Canon EOS 5D Mark IV",
             "-LensModel=EF24-105mm f/4L IS II USM", "-DateTimeOriginal=2023:07:14 10:11:12",
             "-CreateDate=2023:07:14 10:11:12", "-ModifyDate=2023:07:14 10:11:12", "-OffsetTimeOriginal=+02:00",
             "-SubSecTimeOriginal=42", "-ExposureTime=0.004", "-FNumber=8", "-ISO=200", "-FocalLength=50",
             "-ExposureProgram=3", "-MeteringMode=5", "-Flash=16", "-WhiteBalance=0", "-ExposureCompensation=-0.33",
             "-GPSLatitude=43.7696", "-GPSLatitudeRef=N", "-GPSLongitude=11.2558", "-GPSLongitudeRef=E",
             "-GPSAltitude=50", "-Orientation=1", "-Artist=Photographer", "-Copyright=All rights reserved",
             "-Software=Firmware 1.5.2", "-ExifImageWidth=640", "-ExifImageHeight=480", "-ColorSpace=1",
             first.string()});
  // Starts at 1 because IMG_0000.jpg is the tagged original. The copies run from IMG_0001.jpg to
  // IMG_0999.jpg, all with the same bytes, so each costs the same to parse.
  for (int i = 1; i < kJpegs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    fs::copy_file(first, dir / name, fs::copy_options::overwrite_existing);
  }
}

// The start value only has to exceed any real run; it is also what comes back when runs is 0.
// Results of the work itself leave through the variables its lambda captures.
double best_of(int runs, auto&& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // The process id gives each run without an argument a folder of its own. Nothing is deleted at
  // the end, so naming the same folder again saves the set-up.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp") / ("scan_bench-" + std::to_string(::getpid()));
  const fs::path tree = work / "tree", jpegs = work / "jpegs";
  std::printf("work folder: %s\n", work.c_str());
  // Only the folder's existence is tested. A reused work folder must therefore hold a finished set
  // made with the same constants; after changing kFolders or kJpegs, use a new one.
  if (!fs::exists(tree)) make_tree(tree);
  if (!fs::exists(jpegs)) make_jpegs(jpegs);

  std::size_t found = 0;
  // The list starts empty on each run, so building it is part of the measured time. Only its size
  // is kept, for the report.
  auto ours = [&] {
    std::vector<std::string> files;
    vornelic::scan::collect_files(tree, files);
    found = files.size();
  };
  ours();
  run_quiet({"find", tree.string(), "-type", "f"});
  const double our_scan = best_of(kRuns, ours);
  double find_scan = 1e9;
  // run_quiet returns its own time, so this loop keeps the minimum itself instead of going through
  // best_of.
  for (int i = 0; i < kRuns; ++i) find_scan = std::min(find_scan, run_quiet({"find", tree.string(), "-type", "f"}));
  std::printf("scan: %zu files in %d folders: ours %.1f ms, find -type f %.1f ms\n", found, kFolders,
              our_scan * 1000, find_scan * 1000);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(jpegs)) files.push_back(entry.path());
  // A directory iterator promises no order. Sorting hands both sides the files in the same
  // sequence.
  std::sort(files.begin(), files.end());
  std::size_t with_time = 0;
  auto extract = [&] {
    // extract runs four times, once to warm up and three times for best_of. Without the reset,
    // 1,000 files with a capture time would be reported as 4,000.
    with_time = 0;
    for (const auto& file : files) {
      auto bytes = vornelic::util::read_file(file);
      if (!bytes) continue;
      const auto summary = vornelic::exif::parse::read_exif(*bytes);
      with_time += summary.capture.has_value() ? 1 : 0;
    }
  };
  extract();
  const double our_exif = best_of(3, extract);
  // All paths go into one command line, so exiftool starts once and its start-up is spread over
  // the whole set instead of being paid per file.
  std::vector<std::string> exiftool{"exiftool", "-n", "-j"};
  for (const auto& file : files) exiftool.push_back(file.string());
  run_quiet(exiftool);
  double tool_exif = 1e9;
  for (int i = 0; i < 2; ++i) tool_exif = std::min(tool_exif, run_quiet(exiftool));
  std::printf("exif: %zu JPEGs (%zu with a capture time): ours %.0f records/s, exiftool -n -j %.0f records/s\n",
              files.size(), with_time, files.size() / our_exif, files.size() / tool_exif);

  // The two figures point opposite ways. The scan ratio is our time over find's, so 50 ms against
  // 100 ms gives 0.50 and lower is better; the speed-up is exiftool's time over ours, so 4 s
  // against 0.1 s gives 40.0 and higher is better.
  std::printf("scan ratio: %.2f\n", our_scan / find_scan);
  std::printf("exif speed-up: %.1f\n", tool_exif / our_exif);
  return 0;
}
