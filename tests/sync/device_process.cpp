#include "tests/sync/device_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/albums/manual.h"
#include "core/compute/cancel_flag.h"
#include "core/hash/content_hash.h"
#include "core/import/event_queue.h"
#include "core/import/reconcile.h"
#include "core/import/run.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/after_open.h"
#include "core/library/library_boot.h"
#include "core/library/share_link.h"
#include "core/oplog/journal.h"
#include "tests/support/quiet_runner.h"
#include "core/oplog/reader.h"
#include "core/oplog/store.h"
#include "core/oplog/sync_loop.h"
#include "core/oplog/writer.h"
#include "core/query/asset_mutations.h"
#include "core/query/edit_stack.h"
#include "core/thumb_cache/still_decoder.h"
#include "tests/support/convergence.h"
#include "tests/support/library_host.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/analysis_device.h"

namespace vornelic::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::share_link::Link;

std::vector<std::string> DeviceRun::argv(const std::string& self) const {
  return {self,
          "--device",
          mode,
          root.string(),
          local.string(),
          name,
          std::to_string(seed),
          std::to_string(decisions),
          std::to_string(skew_ms),
          log.string(),
          dump.empty() ? "-" : dump.string()};
}

namespace {

std::uint64_t real_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The device's wall clock: the real one moved by its skew, which a run may
// push forward (a clock set ahead while the share was away).
class SkewedClock {
 public:
  SkewedClock(std::shared_ptr<ManualClock> clock, std::int64_t skew) : clock_(std::move(clock)), skew_(skew) {
    tick();
    ticker_ = std::thread([this] {
      while (!stop_.load()) {
        tick();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~SkewedClock() {
    stop_.store(true);
    ticker_.join();
  }
  void jump(std::int64_t ms) {
    skew_.fetch_add(ms);
    tick();
  }

 private:
  void tick() { clock_->now = static_cast<std::uint64_t>(static_cast<std::int64_t>(real_ms()) + skew_.load()); }
  std::shared_ptr<ManualClock> clock_;
  std::atomic<std::int64_t> skew_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// Appends whole lines with one write each, so a kill never leaves half a line.
class DecisionLog {
 public:
  explicit DecisionLog(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644)) {}
  ~DecisionLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  void add(library::Library& lib, const std::string& entity, std::string_view field) {
    auto conn = lib.pool->acquire();
    if (!conn) return;
    auto st = (*conn)->prepare("SELECT hlc FROM sync_field_clock WHERE entity = ?1 AND field = ?2");
    if (!st) return;
    st->bind(1, entity).bind(2, field);
    auto row = st->step();
    if (!row || !*row) return;  // nothing journalled (an unchanged value)
    const std::string line = entity + "\t" + std::string(field) + "\t" + st->column_text(0) + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::perror("decision log");
  }

 private:
  int fd_;
};

struct LocalAsset {
  Uuid id;
  std::string hex;
  bool trashed = false;
};

std::vector<LocalAsset> local_assets(library::Library& lib) {
  std::vector<LocalAsset> out;
  auto conn = lib.pool->acquire();
  if (!conn) return out;
  auto st = (*conn)->prepare(
      "SELECT id, lower(hex(original_hash)), deleted_at IS NOT NULL FROM assets WHERE original_hash IS NOT NULL "
      "ORDER BY id");
  while (st && *st->step())
    if (auto id = Uuid::parse(st->column_text(0))) out.push_back({*id, st->column_text(1), st->column_int64(2) != 0});
  return out;
}

std::string asset_entity(const std::string& hex) {
  return oplog::EntityKey::asset(*hash::ContentHash::from_hex(hex)).format();
}

std::string member_entity(const Uuid& album, const std::string& hex) {
  return oplog::EntityKey::member(album, *hash::ContentHash::from_hex(hex)).format();
}

// A small BMP of random pixels: content no other import shares, decoded by our
// own reader, made without a tool.
void write_bmp(const fs::path& path, std::mt19937_64& rng) {
  constexpr int w = 8, h = 8, row = w * 3;  // 24 bytes a row, already a multiple of 4
  constexpr std::uint32_t pixels = row * h, size = 54 + pixels;
  std::string b(size, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  b[26] = 1;
  b[28] = 24;
  put32(34, pixels);
  for (std::uint32_t i = 0; i < pixels; ++i) b[54 + i] = static_cast<char>(rng() & 0xFF);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << b;
}

class Decider {
 public:
  Decider(std::shared_ptr<library::Library> lib, const DeviceRun& run, DecisionLog& log)
      : lib_(std::move(lib)), run_(run), log_(log), rng_(run.seed) {}

  void import_one(bool for_analysis = false) {
    const fs::path src = run_.local / "in" / (run_.name + "-" + std::to_string(run_.seed) + "-" +
                                              std::to_string(imports_++) + ".bmp");
    if (for_analysis) write_analysis_bmp(src, rng_);
    else write_bmp(src, rng_);
    auto queue = std::make_shared<import::EventQueue>(import::kEventQueueCapacity);
    std::mutex m;
    std::vector<std::string> imported;
    import::Forwarder forwarder(queue, [&](const import::ImportEvent& e) {
      if (e.kind != import::ImportEvent::Kind::FileImported) return;
      std::lock_guard g(m);
      imported.push_back(e.asset_id);
    });
    import::RunRequest request;
    request.sources = {src};
    request.cancel = compute::make_cancel_flag();
    request.events = queue;
    auto stats = run_awaitable(import::run_import(lib_, std::move(request)));
    forwarder.finish();
    fs::remove(src);
    if (!stats) return;  // the share did not answer: nothing was reported as done
    for (const auto& id : imported)
      for (const auto& a : local_assets(*lib_))
        if (a.id.to_string() == id) log_.add(*lib_, asset_entity(a.hex), "file_added");
  }

  void reconcile() {
    auto r = run_awaitable(
        import::reconcile::reconcile_tree(import::reconcile::ReconcileContext{lib_, thumb_cache::decoder_registry()}, import::reconcile::ReconcileRun{}));
    if (!r && run_.mode == "settle") std::fprintf(stderr, "reconcile: %s\n", r.error().display().c_str());
  }

  void one() {
    // Once faces came in, people edits too (a catalog without them draws the
    // same decisions as before).
    if (has_people(*lib_) && pick(4) == 0) {
      people_edit(*lib_, rng_, run_.name + " " + std::to_string(run_.seed),
                  [&](const std::string& entity, std::string_view field) { log_.add(*lib_, entity, field); });
      return;
    }
    const auto assets = local_assets(*lib_);
    auto albums = albums::manual::list_albums(*lib_->pool);
    std::vector<albums::manual::AlbumSummary> manual;
    if (albums)
      for (auto& a : *albums)
        if (a.kind == albums::manual::AlbumKind::manual) manual.push_back(std::move(a));
    const std::uint64_t kind = pick(22);
    if (kind < 3 || assets.empty()) return import_one();
    const LocalAsset& asset = assets[pick(assets.size())];
    if (kind < 6) {
      const bool value = pick(2) == 1;
      if (query::asset_mutations::set_favorite(*lib_, asset.id, value)) log_.add(*lib_, asset_entity(asset.hex), "favorite");
      return;
    }
    if (kind < 8) {
      const bool ok = asset.trashed ? bool(query::asset_mutations::restore(*lib_, {asset.id}))
                                    : bool(query::asset_mutations::soft_delete(
                                          *lib_, {asset.id}, static_cast<std::int64_t>(lib_->clock->now_ms())));
      if (ok) log_.add(*lib_, asset_entity(asset.hex), "deleted_at");
      return;
    }
    if (kind < 10) {
      const std::string key = "convergence.k" + std::to_string(pick(4));
      auto set = lib_->settings.set(*lib_->pool, oplog::SettingOps({*lib_->clock, lib_->op_device}), key,
                                    json::Value(static_cast<int>(pick(1000))));
      if (set) log_.add(*lib_, oplog::EntityKey::setting(key).format(), "setting");
      return;
    }
    if (kind < 11 || manual.empty()) {
      auto created = albums::manual::create_album(*lib_, "album " + std::to_string(pick(100)), std::nullopt,
                                          static_cast<std::int64_t>(lib_->clock->now_ms()));
      if (created) log_.add(*lib_, oplog::EntityKey::album(created->id).format(), "album_name");
      return;
    }
    const albums::manual::AlbumSummary& album = manual[pick(manual.size())];
    const std::string album_entity = oplog::EntityKey::album(album.id).format();
    if (kind < 12) {
      auto r = albums::manual::update_album(*lib_, album.id, oplog::OpValue::album_name("renamed " + std::to_string(pick(100))));
      if (r && *r) log_.add(*lib_, album_entity, "album_name");
      return;
    }
    // As likely as a new album: rarer deletions left some seeds without one.
    if (kind < 13) {
      auto r = albums::manual::update_album(*lib_, album.id, oplog::OpValue::album_deleted(true));
      if (r && *r) log_.add(*lib_, album_entity, "album_deleted");
      return;
    }
    if (kind < 16) {
      const Uuid ids[] = {asset.id};
      auto r = albums::manual::add_assets(*lib_, album.id, ids);
      if (r && *r != 0) log_.add(*lib_, member_entity(album.id, asset.hex), "member_present");
      return;
    }
    if (kind < 17) {
      const Uuid ids[] = {asset.id};
      auto r = albums::manual::remove_assets(*lib_, album.id, ids);
      if (r && *r != 0) log_.add(*lib_, member_entity(album.id, asset.hex), "member_present");
      return;
    }
    if (kind < 19) {
      // A present member to the front, or the front one to the end.
      const auto members = members_of(album.id);
      if (members.size() < 2) return;
      const std::size_t i = pick(members.size());
      const std::int64_t to = i == 0 ? static_cast<std::int64_t>(members.size()) : 0;
      if (albums::manual::set_position(*lib_, album.id, members[i].id, to))
        log_.add(*lib_, member_entity(album.id, members[i].hex), "member_position");
      return;
    }
    if (kind < 21) return edit(asset);
    reconcile();
  }

  // A new edit stack for the asset, or its edits cleared; floats of every
  // written form (negative zero, exponent notation, fractions).
  void edit(const LocalAsset& asset) {
    static constexpr float kValues[] = {0.5f, -0.0f, 1e-7f, 0.1f, -1.25f, 1.5e13f, 3.0f, -0.33333334f};
    auto value = [&] { return kValues[pick(std::size(kValues))]; };
    editor::EditStack stack;
    if (pick(4) != 0) {
      const std::uint64_t ops = 1 + pick(3);
      for (std::uint64_t i = 0; i < ops; ++i) {
        switch (pick(4)) {
          case 0: stack.ops.push_back(editor::Adjust{.exposure = value(), .contrast = value(), .warmth = value()}); break;
          case 1:
            stack.ops.push_back(editor::CropRotate{static_cast<std::uint32_t>(pick(10)), 0, 1 + static_cast<std::uint32_t>(pick(100)),
                                                   7, value()});
            break;
          case 2: stack.ops.push_back(editor::MaskedAdjust{.invert = pick(2) == 1, .adjust = {.tint = value()}}); break;
          default: stack.ops.push_back(editor::BackgroundRemoval{}); break;
        }
      }
    }
    if (query::edit_stack::store_edit_stack(*lib_, asset.id, stack, static_cast<std::int64_t>(lib_->clock->now_ms())))
      log_.add(*lib_, asset_entity(asset.hex), "edit_stack");
  }

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

 private:
  // The album's present members that this catalog has, in album order.
  std::vector<LocalAsset> members_of(const Uuid& album) {
    std::vector<LocalAsset> out;
    auto conn = lib_->pool->acquire();
    if (!conn) return out;
    auto st = (*conn)->prepare(
        "SELECT a.id, lower(hex(a.original_hash)) FROM album_members m JOIN assets a ON a.original_hash = m.asset_hash "
        "WHERE m.album_id = ?1 AND m.present = 1 ORDER BY m.position, m.asset_hash");
    if (!st) return out;
    st->bind(1, album.to_string());
    while (*st->step())
      if (auto id = Uuid::parse(st->column_text(0))) out.push_back({*id, st->column_text(1)});
    return out;
  }

  std::shared_ptr<library::Library> lib_;
  const DeviceRun& run_;
  DecisionLog& log_;
  std::mt19937_64 rng_;
  int imports_ = 0;
};

std::shared_ptr<library::Library> open_device(const DeviceRun& run, FakeHost& host) {
  if (run.mode == "create") {
    auto created = library::library_boot::create_library(run.root, host);
    if (!created) throw std::runtime_error("create: " + created.error());
  } else if (library::share_link::folder_answers(run.root, 20s)) {
    // A link pointed away fails at once; the long limit is for a loaded machine.
    auto opened = library::library_boot::library_open_at(run.root, host);
    if (!opened) throw std::runtime_error("open: " + opened.error());
    if (!host.current) throw std::runtime_error("open: " + opened->to_json());
  } else {
    // The share is away for this device: the open a program start makes then.
    host.remembered = run.root;
    RecordingBoot boot;
    auto status = library::library_boot::library_status(host, boot, 300ms);
    if (!status) throw std::runtime_error("offline open: " + status.error());
    if (!host.current) throw std::runtime_error("offline open: " + status->to_json());
  }
  if (!host.current) throw std::runtime_error("no library was opened");
  return host.current;
}

// Flush, read the share, reconcile the folder, flush.
void catch_up(const std::shared_ptr<library::Library>& lib, const DeviceRun& run, DecisionLog& log) {
  Decider decider(lib, run, log);
  auto flush = [&] {
    if (auto f = oplog::writer::flush_outbox(*lib); !f) std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
  };
  flush();
  if (auto p = oplog::reader::pull(*lib); !p) std::fprintf(stderr, "pull: %s\n", p.error().display().c_str());
  decider.reconcile();
  flush();
}

int settle(const std::shared_ptr<library::Library>& lib, const DeviceRun& run, DecisionLog& log) {
  catch_up(lib, run, log);
  // What the loop runs after an open: the read of the share and this device's tidying.
  testing::QuietRunner runner;
  library::open::after_open_passes(*lib, runner.runner);
  if (run.dump.empty()) return 0;
  auto outbox = oplog::store::outbox_stats(*lib->pool);
  if (!outbox || outbox->count != 0) {
    std::fprintf(stderr, "the outbox is not empty after settling\n");
    return 5;
  }
  std::ofstream out(run.dump);
  for (const auto& r : replicated(*lib->pool)) out << r << "\n";
  std::ofstream derived(run.dump.string() + ".derived");
  for (const auto& r : derived_rows(*lib->pool)) derived << r << "\n";
  return out && derived ? 0 : 6;
}

// One analysis pass, as a face or tag scan takes the lease. Prints "analysing"
// once it holds the lease (and with decisions > 0 keeps it until killed), or
// "held by <name>" when another device holds it.
int analyse(library::Library& lib, const DeviceRun& run) {
  QuietRunner runner;
  jobs::AnalysisPass pass;
  pass.kind = jobs::PassKind::tags;
  pass.cancel = jobs::JobKind::tag_scan;
  pass.pause_for_activity = false;
  auto end = jobs::run_analysis_pass(runner.runner, lib, pass,
                                     [&](jobs::PassContext& work, bool) -> Result<std::uint64_t, std::string> {
                                       std::printf("analysing\n");
                                       std::fflush(stdout);
                                       while (run.decisions > 0 && work.may_go_on())
                                         std::this_thread::sleep_for(50ms);
                                       return 1;
                                     });
  if (!end) {
    std::fprintf(stderr, "analyse: %s\n", end.error().display().c_str());
    return 8;
  }
  if (end->held_by) std::printf("held by %s\n", end->held_by->c_str());
  return 0;
}

// Photos for the analysis passes, then their ops on the share.
int import_photos(const std::shared_ptr<library::Library>& lib, const DeviceRun& run, DecisionLog& log) {
  Decider decider(lib, run, log);
  for (int i = 0; i < run.decisions; ++i) decider.import_one(true);
  if (auto f = oplog::writer::flush_outbox(*lib); !f) {
    std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
    return 5;
  }
  return 0;
}

// Photos without EXIF in folders the import names from their own days, in a
// dated folder (one of them of another year), in a folder named by a year
// alone and loose; imported with their ops kept in the outbox, so another
// device can find the files before it learns of them.
int import_undated(const std::shared_ptr<library::Library>& lib, const DeviceRun& run) {
  std::mt19937_64 rng(run.seed);
  const fs::path in = run.local / "in";
  for (const UndatedFile& f : kUndatedFiles) {
    write_bmp(in / f.source, rng);
    const timespec times[2] = {{f.mtime_s, 0}, {f.mtime_s, 0}};
    if (::utimensat(AT_FDCWD, (in / f.source).c_str(), times, 0) != 0) return 9;
  }
  auto queue = std::make_shared<import::EventQueue>(import::kEventQueueCapacity);
  import::Forwarder forwarder(queue, [](const import::ImportEvent&) {});
  import::RunRequest request;
  request.sources = {in / "Misc", in / "2023-07-14 Beach", in / "Trips", in / "g.bmp"};
  request.cancel = compute::make_cancel_flag();
  request.events = queue;
  auto stats = run_awaitable(import::run_import(lib, std::move(request)));
  forwarder.finish();
  if (!stats || stats->imported_photos != std::size(kUndatedFiles)) {
    std::fprintf(stderr, "dates: %s\n", stats ? to_json(*stats).dump().c_str() : stats.error().display().c_str());
    return 9;
  }
  return 0;
}

int device_run(const DeviceRun& run) {
  ScopedEnv home("HOME", (run.local / "home").c_str());
  // Every device has the generated models: only the lease keeps all but one
  // from running them.
  ScopedEnv data("XDG_DATA_HOME", (run.local / "data").c_str());
  ScopedEnv runtime("ORT_DYLIB_PATH", ort_library().c_str());
  ScopedEnv labels("VORNELIC_TEST_LABEL_EMBEDDINGS",
                   (fs::path(VORNELIC_TEST_MODELS_DIR) / "tags" / "labels.bin").c_str());
  ScopedEnv test("VORNELIC_TEST", "1");
  install_models(run.local / "data");
  TestDevice device = make_device(run.local, run.name);
  device.volume->type = 0x517B;  // SMB: the library is polled
  SkewedClock clock(device.clock, run.skew_ms);
  FakeHost host{&device.context};
  auto lib = open_device(run, host);
  const bool offline = library::share_link::is_online(*lib) != Link::Online;
  DecisionLog log(run.log);
  if (run.mode == "create") return 0;
  // The test keeps the share away from a device started offline until it has opened.
  if (run.mode == "run") {
    std::printf("%s\n", offline ? kOpenedOffline : kOpenedOnline);
    std::fflush(stdout);
  }
  if (run.mode == "settle") return settle(lib, run, log);
  if (run.mode == "analyse") return analyse(*lib, run);
  if (run.mode == "import") return import_photos(lib, run, log);
  if (run.mode == "dates") return import_undated(lib, run);
  if (run.mode == "passes" || run.mode == "takeover" || run.mode == "people" ||
      run.mode == "rescan" || run.mode == "covers")
    return analysis_mode(
        lib, run, [&] { catch_up(lib, run, log); },
        [&](const std::string& entity, std::string_view field) { log.add(*lib, entity, field); });

  testing::QuietRunner runner;
  auto loop = oplog::sync_loop::start(lib, runner.after_open(),
                                      {.turn = 20ms, .poll_interval_ms = 100, .pass_period = 1500ms});
  Decider decider(lib, run, log);
  const int pause_at[] = {static_cast<int>(decider.pick(std::max(run.decisions, 1))),
                          static_cast<int>(decider.pick(std::max(run.decisions, 1)))};
  bool jumped = false;
  for (int i = 0; i < run.decisions; ++i) {
    decider.one();
    // While the share is away the clock may be set ahead, far enough that the
    // link counts as offline and comes back draining.
    if (library::share_link::is_online(*lib) == Link::Unanswered) {
      if (!jumped && decider.pick(2) == 0) clock.jump(31'000);
      jumped = true;
    } else if (library::share_link::is_online(*lib) == Link::Online) {
      jumped = false;
    }
    // Twice a run a pause long enough for the loop to find the newest op
    // settled and write a segment while the device goes on.
    const bool pause = i == pause_at[0] || i == pause_at[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(pause ? 2'100 + decider.pick(400) : decider.pick(25)));
  }
  loop->notify_stop();
  if (!loop->wait_for(20s)) return 7;
  if (offline)
    std::printf("opened offline; the open's passes ran %llu time(s)\n",
                static_cast<unsigned long long>(lib->sync.open_passes_runs.load()));
  return 0;
}

}  // namespace

int device_main(int argc, char** argv) {
  if (argc != 11) return 2;
  DeviceRun run;
  run.mode = argv[2];
  run.root = argv[3];
  run.local = argv[4];
  run.name = argv[5];
  run.seed = std::stoull(argv[6]);
  run.decisions = std::stoi(argv[7]);
  run.skew_ms = std::stoll(argv[8]);
  run.log = argv[9];
  if (std::string_view(argv[10]) != "-") run.dump = argv[10];
  install_artifact_hand_off();
  int code = 1;
  try {
    code = device_run(run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "device %s: %s\n", run.name.c_str(), e.what());
  }
  std::fflush(nullptr);
  std::_Exit(code);  // the runtime's pools are left to the process end
}

}  // namespace vornelic::testing
