// Shared analysis results at 100,000 assets: one device holds faces (none, one
// or two per photo, each with a 512-value embedding, two of three put to one of
// 1,000 people), texts (two lines and the image size) and tags (three labels
// and their search text) for every asset and exports them to the share; a second device with the same assets,
// all pending, ingests them. Prints files/s per kind and direction, the bytes
// on the share per asset, and ends with "artifact ingest per s: <assets/s>"
// and "artifact export per s: <assets/s>" (an asset counts once all its kinds
// are through).
//
// The share is a temp folder on the local disk; every file is flushed to disk
// before its rename, as on a real share.
//
// Environment: ARTIFACT_BENCH_FIXTURE=<dir> keeps the two devices and the
// library folder as the fill leaves them (before any export) in
// <dir>/<assets> and takes them from there on later runs, which spares the
// fill's minutes (delete it after a change of the catalog's schema). The
// first export from a kept fixture also keeps the share's files there
// (hard links), for ARTIFACT_BENCH_ONLY=ingest. ARTIFACT_BENCH_ONLY=export or
// =ingest runs one direction; the other's line then reads 0.
// ARTIFACT_BENCH_KEEP_READER=<new dir> keeps the ingesting device's folder
// there after the run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/bench_host.h"
#include "core/derived/export.h"
#include "core/derived/ingest.h"
#include "core/derived/ocr_rows.h"
#include "core/derived/tag_rows.h"
#include "core/library/db/transaction.h"
#include "core/library/library_boot.h"
#include "core/util/float_blob.h"

using namespace vornelic;
namespace fs = std::filesystem;

namespace {

// The figure the goals are set for; a first argument runs fewer.
int kAssets = 100'000;
constexpr int kPeople = 1'000;
constexpr std::size_t kEmbedding = 512;
constexpr derived::DerivedKind kKinds[] = {derived::DerivedKind::faces, derived::DerivedKind::ocr,
                                           derived::DerivedKind::tags};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "artifact_bench: %s\n", what.c_str());
  std::exit(1);
}

using vornelic::bench::Host;

struct Device {
  explicit Device(library::DeviceContext c) : context(std::move(c)) {}
  library::DeviceContext context;
  Host host{&context};  // points at the member: a Device never moves
};

std::unique_ptr<Device> open_device(const fs::path& local, const fs::path& root) {
  auto context = library::DeviceContext::create(local, "bench");
  if (!context) die(context.error().display());
  auto d = std::make_unique<Device>(std::move(*context));
  if (fs::exists(root / ".vornelic/library.json")) {
    if (auto opened = library::library_boot::library_open_at(root, d->host); !opened) die(opened.error());
  } else if (auto created = library::library_boot::create_library(root, d->host); !created) {
    die(created.error());
  }
  return d;
}

template <typename T, typename E>
T must(Result<T, E> r) {
  if (!r) die(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

hash::ContentHash asset_hash(int i) { return hash::ContentHash::of_bytes("asset " + std::to_string(i)); }

// The assets, each device with ids of its own; with `results`, their texts and
// tags too, as the passes leave them.
void fill(library::Library& lib, bool results) {
  static const char* kLabels[] = {"dog", "beach", "sunset", "car", "tree", "cat", "mountain", "city"};
  auto conn = must(lib.pool->acquire());
  auto tx = must(library::db::Transaction::immediate(*conn));
  auto ins = must(conn->prepare(
      "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at, ocr_status, tag_status,"
      " face_scan_status) VALUES (?1, 'photo', ?2, ?3, ?4, 1, ?5, ?6, ?5)"));
  auto person = must(conn->prepare("INSERT INTO people (id, created_at, updated_at) VALUES (?1, 1, 1)"));
  std::vector<Uuid> people;
  for (int p = 0; results && p < kPeople; ++p) {
    people.push_back(Uuid::new_v4());
    person.reset();
    must(person.bind(1, people.back().to_string()).run());
  }
  auto face = must(conn->prepare(
      "INSERT INTO faces (id, asset_id, bbox_x, bbox_y, bbox_w, bbox_h, quality, person_id)"
      " VALUES (?1, ?2, 0.25, 0.125, 0.2, 0.3, 0.875, ?3)"));
  auto embedding = must(conn->prepare(
      "INSERT INTO face_embeddings (face_id, embedding, dim, created_at) VALUES (?1, ?2, ?3, 1)"));
  std::vector<float> values(kEmbedding);
  for (int i = 0; i < kAssets; ++i) {
    const Uuid id = Uuid::new_v4();
    const auto hash = asset_hash(i);
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    ins.reset();
    ins.bind(1, id.to_string()).bind(2, "2024/" + name).bind_blob(3, hash.bytes).bind(4, name);
    ins.bind(5, results ? "scanned" : "pending").bind(6, results ? "tagged" : "pending");
    must(ins.run());
    if (!results) continue;
    const std::vector<derived::ArtifactOcrLine> lines = {
        {"Receipt " + std::to_string(i), 0.93, "[10.5,20,300,20,300,60,10.5,60]"},
        {"Total 12.50 EUR", 0.88, "[10.5,70,280,70,280,110,10.5,110]"}};
    must(derived::rows::write_ocr_rows(*conn, id, 4032, 3024, lines, 1));
    std::vector<derived::ArtifactTag> tags;
    for (int t = 0; t < 3; ++t) tags.push_back({kLabels[(i + t * 3) % 8], 0.9 - 0.2 * t});
    must(derived::rows::write_tag_rows(*conn, id, tags, std::string(tags[0].label_id) + " " + tags[1].label_id));
    for (int f = 0; f < i % 3; ++f) {
      const Uuid face_id = Uuid::new_v4();
      face.reset();
      face.bind(1, face_id.to_string()).bind(2, id.to_string());
      if ((i + f) % 3 != 0) face.bind(3, people[(i * 7 + f) % kPeople].to_string());
      else face.bind_null(3);
      must(face.run());
      for (std::size_t v = 0; v < kEmbedding; ++v) values[v] = static_cast<float>((i + f + v) % 97) / 97.0f - 0.5f;
      embedding.reset();
      must(embedding.bind(1, face_id.to_string()).bind_blob(2, util::floats_to_le_bytes(values))
               .bind(3, static_cast<std::int64_t>(kEmbedding)).run());
    }
  }
  must(tx.commit());
}

// Hard links of every file below `from` at the same places below `to`: the
// share's files are only read once written.
void link_tree(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) fs::create_directories(target);
    else fs::create_hard_link(e.path(), target);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the process has handed to write calls and what reached the disk so far,
// and its CPU seconds: a phase's writes and CPU beside its wall time show
// whether it waits on the disk.
struct Usage {
  double written_mb = 0, disk_mb = 0, cpu_s = 0;
};

Usage usage_now() {
  Usage u;
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") u.written_mb = value / 1e6;
    if (key == "write_bytes:") u.disk_mb = value / 1e6;
  }
  u.cpu_s = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  return u;
}

std::string usage_since(const Usage& before) {
  const Usage now = usage_now();
  char line[128];
  std::snprintf(line, sizeof line, ", written %.0f MB (to disk %.0f MB), cpu %.2f s", now.written_mb - before.written_mb,
                now.disk_mb - before.disk_mb, now.cpu_s - before.cpu_s);
  return line;
}

std::uint64_t share_bytes(const fs::path& root) {
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / ".vornelic/derived"))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kAssets = std::max(1, std::atoi(argv[1]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("artifact_bench-" + Uuid::new_v4().to_string());
  const fs::path root = dir / "share";
  fs::create_directories(dir);

  const char* kept = std::getenv("ARTIFACT_BENCH_FIXTURE");
  const fs::path fixture = kept != nullptr ? fs::path(kept) / std::to_string(kAssets) : fs::path();
  constexpr const char* kParts[] = {"writer", "reader", "share"};
  if (!fixture.empty() && fs::exists(fixture / "complete")) {
    const auto copying = std::chrono::steady_clock::now();
    for (const char* part : kParts) fs::copy(fixture / part, dir / part, fs::copy_options::recursive);
    std::printf("%d assets on two devices taken from %s in %.1f s\n", kAssets, fixture.c_str(),
                seconds_since(copying));
  } else {
    auto writer = open_device(dir / "writer", root);
    auto reader = open_device(dir / "reader", root);
    const auto filling = std::chrono::steady_clock::now();
    fill(*writer->host.current, true);
    fill(*reader->host.current, false);
    std::printf("%d assets on two devices made in %.1f s\n", kAssets, seconds_since(filling));
    if (!fixture.empty()) {
      writer.reset();  // closed, so that their catalogs are whole files
      reader.reset();
      fs::remove_all(fixture);
      fs::create_directories(fixture);
      for (const char* part : kParts) fs::copy(dir / part, fixture / part, fs::copy_options::recursive);
      std::ofstream(fixture / "complete") << kAssets << "\n";
    }
  }
  const char* only_env = std::getenv("ARTIFACT_BENCH_ONLY");
  const std::string only = only_env != nullptr ? only_env : "";
  const fs::path exported = fixture / "exported";
  if (only == "ingest") {
    if (fixture.empty() || !fs::exists(exported / "complete")) die("ARTIFACT_BENCH_ONLY=ingest needs a kept export");
    link_tree(exported / "derived", root / ".vornelic/derived");
  }
  auto writer = open_device(dir / "writer", root);
  auto reader = open_device(dir / "reader", root);
  library::Library& a = *writer->host.current;
  library::Library& b = *reader->host.current;

  double export_s = 0;
  for (derived::DerivedKind kind : kKinds) {
    if (only == "ingest") break;
    const Usage before = usage_now();
    const auto start = std::chrono::steady_clock::now();
    const auto counts = must(derived::exports::export_pending(a, kind));
    const double s = seconds_since(start);
    export_s += s;
    if (counts.written != static_cast<std::uint64_t>(kAssets)) die("export wrote " + std::to_string(counts.written) + " files");
    std::printf("export %-5s: %d files in %.2f s, %.0f files/s%s\n", std::string(as_str(kind)).c_str(), kAssets, s,
                kAssets / s, usage_since(before).c_str());
  }
  const std::uint64_t bytes = share_bytes(root);
  std::printf("bytes on the share per asset: %.1f\n", static_cast<double>(bytes) / kAssets);
  if (!fixture.empty() && only != "ingest" && !fs::exists(exported / "complete")) {
    fs::remove_all(exported);
    link_tree(root / ".vornelic/derived", exported / "derived");
    std::ofstream(exported / "complete") << kAssets << "\n";
  }

  double ingest_s = 0;
  for (derived::DerivedKind kind : kKinds) {
    if (only == "export") break;
    const Usage before = usage_now();
    const auto start = std::chrono::steady_clock::now();
    const auto counts = must(derived::ingest::ingest_kind(b, kind));
    const double s = seconds_since(start);
    ingest_s += s;
    if (counts.applied != static_cast<std::uint64_t>(kAssets)) die("ingest applied " + std::to_string(counts.applied) + " artifacts");
    std::printf("ingest %-5s: %d files in %.2f s, %.0f files/s%s\n", std::string(as_str(kind)).c_str(), kAssets, s,
                kAssets / s, usage_since(before).c_str());
  }

  writer.reset();
  reader.reset();
  // For comparing the catalogs two builds leave.
  if (const char* keep = std::getenv("ARTIFACT_BENCH_KEEP_READER"); keep != nullptr) fs::rename(dir / "reader", keep);
  fs::remove_all(dir);
  std::printf("artifact ingest per s: %.0f\n", ingest_s > 0 ? kAssets / ingest_s : 0.0);
  std::printf("artifact export per s: %.0f\n", export_s > 0 ? kAssets / export_s : 0.0);
  return 0;
}
