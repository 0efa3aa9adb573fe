// Share reader throughput: three devices' folders on the share hold 100,000 ops
// each in segments of 500 (favourites, ratings and trash times of 10,000
// assets, album names and members, person names, settings); a fresh device
// pulls them all. Prints the figures; the last line is "pull ops/s: <n>".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library/db/transaction.h"
#include "core/library/library_boot.h"
#include "core/library/paths.h"
#include "core/oplog/reader.h"
#include "core/oplog/segments.h"
#include "core/oplog/share_file.h"

using namespace vornelic;
namespace fs = std::filesystem;

namespace {

constexpr int kDevices = 3;
constexpr int kOpsPerDevice = 100'000;
constexpr int kAssets = 10'000;
constexpr int kPerSegment = 500;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

class Host final : public library::library_boot::LibraryHost {
 public:
  explicit Host(const library::DeviceContext* context) : context_(context) {}
  std::shared_ptr<library::Library> current;
  std::optional<fs::path> remembered_library_root() override { return std::nullopt; }
  std::shared_ptr<library::Library> library() override { return current; }
  void set_library(std::shared_ptr<library::Library> library) override { current = std::move(library); }
  void await_last_flush(std::chrono::milliseconds) override {}
  const library::DeviceContext* device() override { return context_; }
  Result<void, std::string> remember_library_root(const fs::path&) override { return {}; }
  void start_sync_loop(const std::shared_ptr<library::Library>&) override {}
  void register_asset_scope(const std::string&) override {}

 private:
  const library::DeviceContext* context_;
};

hash::ContentHash asset_hash(int i) { return hash::ContentHash::of_bytes("asset " + std::to_string(i)); }

oplog::Op op_of(const Uuid& device, std::uint64_t wall, int i, const std::vector<Uuid>& albums,
                const std::vector<Uuid>& people) {
  using namespace oplog;
  const Hlc hlc{wall, static_cast<std::uint32_t>(i % 7), device};
  const int asset = (i * 7919) % kAssets;
  switch (i % 8) {
    case 0:
    case 1: return Op{hlc, EntityKey::asset(asset_hash(asset)), OpValue::favorite(i % 3 == 0)};
    case 2: return Op{hlc, EntityKey::asset(asset_hash(asset)), OpValue::rating(static_cast<std::uint32_t>(i % 6))};
    case 3: return Op{hlc, EntityKey::asset(asset_hash(asset)), OpValue::deleted_at(std::nullopt)};
    case 4: return Op{hlc, EntityKey::album(albums[i % albums.size()]), OpValue::album_name("album " + std::to_string(i))};
    case 5:
      return Op{hlc, EntityKey::member(albums[i % albums.size()], asset_hash(asset)), OpValue::member_present(true)};
    case 6: return Op{hlc, EntityKey::person(people[i % people.size()]), OpValue::person_name("P" + std::to_string(i))};
    default:
      return Op{hlc, EntityKey::setting("bench." + std::to_string(i % 50)), OpValue::setting(json::Value(i))};
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("sync_bench-" + Uuid::new_v4().to_string());
  fs::create_directories(dir);
  auto context = library::DeviceContext::create(dir / "local", "bench");
  if (!context) die(context.error().display());
  Host host(&*context);
  const fs::path root = dir / "lib";
  if (auto created = library::library_boot::create_library(root, host); !created) die(created.error());
  library::Library& lib = *host.current;

  // The fresh device has the assets (imported from the library folder) but none
  // of the other devices' decisions.
  {
    auto conn = *lib.pool->acquire();
    auto tx = *library::db::Transaction::immediate(*conn);
    for (int i = 0; i < kAssets; ++i) {
      auto st = conn->prepare(
          "INSERT INTO assets (id, kind, original_path, original_hash, filename, imported_at) "
          "VALUES (?1, 'photo', ?2, ?3, ?2, 0)");
      const std::string name = std::to_string(i) + ".jpg";
      if (!st || !st->bind(1, Uuid::new_v4().to_string()).bind(2, name).bind_blob(3, asset_hash(i).bytes).run())
        die("insert asset");
    }
    if (!tx.commit()) die("commit");
  }

  std::vector<Uuid> albums, people;
  for (int i = 0; i < 40; ++i) albums.push_back(Uuid::new_v4());
  for (int i = 0; i < 40; ++i) people.push_back(Uuid::new_v4());
  std::uint64_t bytes = 0;
  for (int d = 0; d < kDevices; ++d) {
    const Uuid device = Uuid::new_v4();
    const std::string rel = library::device_sync_relative(device);
    std::string content;
    std::uint64_t seq = 0;
    for (int i = 0; i < kOpsPerDevice; ++i) {
      auto line = op_of(device, 1'750'000'000'000ull + static_cast<std::uint64_t>(i) * 3 + d, i, albums, people).to_json();
      if (!line) die(line.error().display());
      content += *line;
      content += '\n';
      if ((i + 1) % kPerSegment == 0) {
        if (auto w = oplog::share_file::write_new(root, rel, oplog::writer::segment_name(++seq), content); !w)
          die(w.error().display());
        bytes += content.size();
        content.clear();
      }
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto pulled = oplog::reader::pull(lib);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!pulled) die(pulled.error().display());
  const std::uint64_t ops = static_cast<std::uint64_t>(kDevices) * kOpsPerDevice;
  std::printf("devices: %d, ops: %llu, segments: %llu, share bytes: %llu\n", kDevices,
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(pulled->segments),
              static_cast<unsigned long long>(bytes));
  std::printf("applied: %llu, superseded: %llu, waiting: %llu, undecodable lines: %llu\n",
              static_cast<unsigned long long>(pulled->applied), static_cast<unsigned long long>(pulled->superseded),
              static_cast<unsigned long long>(pulled->waiting),
              static_cast<unsigned long long>(pulled->undecodable_lines));
  std::printf("pull: %.2f s\n", seconds);
  std::printf("pull ops/s: %.0f\n", static_cast<double>(ops) / seconds);
  host.current.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return pulled->segments == ops / kPerSegment ? 0 : 1;
}
