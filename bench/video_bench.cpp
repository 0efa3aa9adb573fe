// Probe + first frame per clip and the playback proxy of a 30-s 1080p clip,
// each next to the bare ffmpeg command line doing the same, in the same run.
// The last line is the worst ratio of our time to the bare command's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/run_program.h"
#include "core/library/paths.h"
#include "core/subprocess/ffmpeg.h"
#include "core/video_frame/proxy.h"
#include "core/video_frame/video_frame.h"

namespace fs = std::filesystem;
using namespace vornelic;

namespace {

// Returns the middle of the sorted wall times, so a single slow run, such as the first with cold
// caches, does not move the result. Five runs give the element at index 2; an even count gives the
// upper of the two middle values. runs must be at least 1, because an element is read in any case.
double median_ms(int runs, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool make_clip(const fs::path& path, const std::string& size, const std::string& seconds,
               const std::vector<std::string>& codec) {
  // Both lavfi sources run without end, so -t is what stops the clip. It and the codec options
  // stand after the inputs, which makes ffmpeg apply them to the output.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=30", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", seconds};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", path.string()});
  return bench::run_program(argv);
}

}  // namespace

int main() {
  auto program = ffmpeg::locate();
  if (!program) {
    std::printf("no ffmpeg found\n");
    return 1;
  }
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/vornelic-video-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir(pattern);
  const fs::path root = dir / "lib";
  // Creates lib along with the folder inside it. The clips go straight into lib because probe and
  // first_frame take the root and a file name relative to it.
  fs::create_directories(root / ".vornelic");

  struct Clip {
    const char* label;
    fs::path path;
    std::string size, seconds;
    std::vector<std::string> codec;
  };
  std::vector<Clip> clips = {
      {"h264 aac 1280x720 mp4", root / "a.mp4", "1280x720", "5", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
      {"mpeg4 mp3 640x480 avi", root / "b.avi", "640x480", "5", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
      {"h264 aac 1920x1080 30 s mp4", root / "c.mp4", "1920x1080", "30",
       {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
  };
  // All clips are encoded before the first measurement, so making them costs neither side any
  // time.
  for (const auto& c : clips) {
    if (!make_clip(c.path, c.size, c.seconds, c.codec)) {
      std::printf("making %s failed\n", c.label);
      return 1;
    }
  }

  const int runs = 5;
  double worst = 0;
  // A ratio above 1 means our code is slower: 110 ms against 100 ms prints 1.100. worst starts at
  // 0 and only rises, so the final line reflects the least favourable comparison.
  auto report = [&](const std::string& what, double ours, double bare) {
    const double ratio = ours / bare;
    worst = std::max(worst, ratio);
    std::printf("%-48s ours %8.1f ms  bare %8.1f ms  ratio %.3f\n", what.c_str(), ours, bare, ratio);
  };

  for (const auto& c : clips) {
    // The explicit file: prefix keeps ffmpeg from reading a colon in the path as the end of a
    // protocol name.
    const std::string input = "file:" + c.path.string();
    const double ours = median_ms(runs, [&] {
      (void)video_frame::probe(*program, root, c.path.filename().string());
      (void)video_frame::first_frame(*program, root, c.path.filename().string());
    });
    const double bare = median_ms(runs, [&] {
      // With an input and no output ffmpeg prints the stream details and exits with an error, so
      // the result of this call is not checked.
      bench::run_program({program->string(), "-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                          std::string(video_frame::kInputFormats), "-i", input});
      // Second half of the pair: decodes one frame and writes it as PNG to standard output.
      bench::run_program({program->string(), "-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                          std::string(video_frame::kInputFormats), "-i", input, "-frames:v", "1", "-f", "image2pipe",
                          "-c:v", "png", "-"});
    });
    report(std::string("probe + first frame, ") + c.label, ours, bare);
  }

  // The proxy of the 30-s clip: a fresh build every run (the file is removed).
  const Clip& big = clips.back();
  hash::ContentHash hash{};
  // The same fixed hash goes to proxy_path and to ensure_proxy, so the path removed before each
  // run belongs to the proxy being built.
  hash.bytes.fill(0xab);
  const fs::path proxy = library::proxy_path(root, hash);
  // sysconf returns -1 when it cannot tell, which max turns into one thread. Both sides get the
  // same count.
  const std::uint64_t threads = std::max(1l, ::sysconf(_SC_NPROCESSORS_ONLN));
  const double ours = median_ms(runs, [&] {
    fs::remove(proxy);
    auto built = video_frame::ensure_proxy({*program, root, big.path, compute::make_cancel_flag(), hash, threads});
    if (!built) std::printf("proxy failed: %s\n", built.error().text.c_str());
  });
  const fs::path bare_out = dir / "bare.mp4";
  // Probed once outside the timer, since proxy_args needs the result; the cost of probing is
  // charged to the bare side by the separate run inside the loop.
  auto probed = video_frame::probe(*program, root, big.path.filename().string());
  const double bare = median_ms(runs, [&] {
    std::vector<std::string> argv = {program->string(), "-nostdin", "-protocol_whitelist", "file,pipe",
                                     "-format_whitelist", std::string(video_frame::kInputFormats), "-i",
                                     "file:" + big.path.string()};
    bench::run_program({program->string(), "-nostdin", "-i", "file:" + big.path.string()});  // the probe
    // Position 2 is behind the program and -nostdin but ahead of -i, so -threads applies to
    // decoding the input. Without -y the second run would refuse to overwrite bare.mp4.
    argv.insert(argv.begin() + 2, {"-y", "-threads", std::to_string(threads)});
    for (auto& a : video_frame::proxy_args(probed ? *probed : video_frame::VideoProbe{}, threads)) argv.push_back(a);
    argv.push_back(bare_out.string());
    bench::run_program(argv);
  });
  report("playback proxy, 30 s 1920x1080 h264 (copied)", ours, bare);

  fs::remove_all(dir);
  std::printf("video overhead ratio: %.3f\n", worst);
  return 0;
}
