// The analysis side of a device process: photos the generated models can read,
// the analysis passes through the entries the commands use, a lease taken over
// once the holder's record went stale, people edits, and the derived rows a
// catalog holds.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "core/derived/export.h"
#include "core/derived/faces_generation.h"
#include "core/derived/ingest.h"
#include "core/download/model_catalogue.h"
#include "core/faces/face_models.h"
#include "core/faces/face_pipeline.h"
#include "core/faces/face_store.h"
#include "core/faces/person_mutations.h"
#include "core/jobs/analysis_pass.h"
#include "core/library/ml_job.h"
#include "core/media_types/backfill.h"
#include "core/mlrt/locate.h"
#include "core/ocr/engine_loader.h"
#include "core/ocr/ocr_pass.h"
#include "core/oplog/writer.h"
#include "core/tags/label_vectors.h"
#include "core/tags/tag_scan.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/convergence.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/quiet_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/analysis_device.h"

namespace vornelic::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_analysis_bmp(const fs::path& path, std::mt19937_64& rng) {
  constexpr int w = 320, h = 240, row = w * 3;  // a multiple of 4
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
  // Stored blue, green, red: the field's colour is the channel that is high.
  const int channel = static_cast<int>(rng() % 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool bar = y >= 110 && y < 130 && x >= 60 && x < 260;
      for (int c = 0; c < 3; ++c) {
        const int noise = static_cast<int>(rng() % 24);
        const int v = bar ? noise / 4 : (c == 2 - channel ? 231 + noise : noise);
        b[54 + y * row + x * 3 + c] = static_cast<char>(v);
      }
    }
  }
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << b;
}

void install_models(const fs::path& data_home) {
  const fs::path onnx = data_home / "vornelic" / "onnx";
  const fs::path models = VORNELIC_TEST_MODELS_DIR;
  fs::create_directories(onnx);
  const std::pair<const char*, const char*> files[] = {
      {"tags/scene.onnx", "clip-vit-b-32-visual-int8.onnx"},
      {"ocr/det.onnx", "ch_PP-OCRv5_det_mobile.onnx"},
      {"ocr/rec_latin.onnx", "latin_PP-OCRv5_rec_mobile.onnx"},
      {"sync/face_detector.onnx", "scrfd_10g_bnkps.onnx"},
      {"sync/face_embedder.onnx", "glintr100.onnx"},
  };
  for (const auto& [from, to] : files) fs::copy_file(models / from, onnx / to, fs::copy_options::skip_existing);
}

std::vector<Uuid> ids_of(library::Library& lib, std::string_view sql) {
  std::vector<Uuid> out;
  for (const auto& r : rows(*lib.pool, sql))
    if (auto id = Uuid::parse(r)) out.push_back(*id);
  return out;
}

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A steady clock the test can push past another device's lease time-to-live.
class JumpingSteadyClock final : public library::ml_job::SteadyClock {
 public:
  std::uint64_t steady_ms() const override { return base_.steady_ms() + offset_.load(); }
  void jump(std::uint64_t ms) { offset_.fetch_add(ms); }

 private:
  library::ml_job::SystemSteadyClock base_;
  std::atomic<std::uint64_t> offset_{0};
};

// Whether the pass got as far as its first event: a pass that never ran its
// model (lease held elsewhere) sends none.
struct Started {
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);
  jobs::EventSink sink() const {
    return [seen = seen](const nlohmann::ordered_json&) { seen->store(true); };
  }
};

// The face scan as the program runs it: under the lease, `before` on the first
// attempt (a rescan's reset), then the pass, which takes the other devices'
// faces in first and shares its own.
using BeforeScan = std::function<Result<void, std::string>(library::Library&)>;

Result<std::uint64_t, std::string> face_pass(jobs::PassRunner& runner, const std::shared_ptr<library::Library>& lib,
                                             jobs::EventSink events, const BeforeScan& before = {}) {
  jobs::AnalysisPass request;
  request.kind = jobs::PassKind::faces;
  request.cancel = jobs::JobKind::face_scan;
  request.events = std::move(events);
  request.pause_for_activity = false;
  faces::face_pipeline::ModelSource models = []() -> Result<std::shared_ptr<const faces::FaceModels>, std::string> {
    auto set = model_catalogue::face_set();
    if (!set) return fail(set.error().display());
    return faces::load_face_models(*set, mlrt::InferenceOptions{1, false});
  };
  const auto config = faces::face_pipeline::face_job_config(*lib);
  auto end = jobs::run_analysis_pass(runner, *lib, request,
                                     [&](jobs::PassContext& pass, bool resumed) -> Result<std::uint64_t, std::string> {
                                       if (before && !resumed) VORNELIC_TRY_VOID(before(*lib));
                                       auto r = faces::face_pipeline::run_face_pass(*lib, pass, models, config);
                                       if (!r) return fail(std::move(r.error()));
                                       return std::uint64_t{r->handled};
                                     });
  if (!end) {
    if (end.error().kind == jobs::Refusal::Kind::held_elsewhere) return 0;
    return fail(end.error().display());
  }
  return end->total;
}

// One pass of the kind; its report line.
std::string one_pass(jobs::PassRunner& runner, const std::shared_ptr<library::Library>& lib, derived::DerivedKind kind) {
  const std::string name(derived::as_str(kind));
  auto holder = library::ml::lease_holder(*lib);
  if (!holder) return name + ": " + holder.error();
  if (*holder) return name + ": held by " + **holder;
  Started started;
  Result<std::uint64_t, std::string> done = 0;
  switch (kind) {
    case derived::DerivedKind::media_types: {
      auto r = media_types::run_media_type_pass(runner, *lib, started.sink());
      if (r) done = *r;
      else done = fail(r.error());
      break;
    }
    case derived::DerivedKind::tags: {
      auto r = tags::run_tag_scan(runner, lib, std::nullopt, started.sink());
      if (r) done = *r;
      else done = fail(r.error());
      break;
    }
    case derived::DerivedKind::ocr: {
      ocr::EngineSource engine = []() -> Result<std::shared_ptr<const ocr::OcrEngine>, std::string> {
        auto set = ocr::engine::model_files_for_packs(model_catalogue::kAllPacks);
        if (!set) return fail(set.error().display());
        return ocr::engine::load_ocr_engine(*set, mlrt::InferenceOptions{1, false});
      };
      auto r = ocr::run_ocr_pass(runner, lib, engine, ocr::PassCall{std::nullopt, started.sink(), {}, {}});
      if (r) done = *r;
      else done = fail(r.error());
      break;
    }
    case derived::DerivedKind::faces: done = face_pass(runner, lib, started.sink()); break;
  }
  if (!done) return name + ": failed: " + done.error();
  const bool ran = started.seen->load() || *done > 0;
  return name + ": " + (ran ? "ran" : "did not run") + ", " + std::to_string(*done) + " done";
}

constexpr derived::DerivedKind kPassOrder[] = {derived::DerivedKind::media_types, derived::DerivedKind::tags,
                                               derived::DerivedKind::ocr, derived::DerivedKind::faces};

// Runs the passes in order; with `hold_after` > 0, after that many it takes
// the lease and keeps it until the process is killed.
int passes(const std::shared_ptr<library::Library>& lib, int hold_after) {
  QuietRunner runner;
  int ran = 0;
  for (derived::DerivedKind kind : kPassOrder) {
    say(one_pass(runner.runner, lib, kind));
    if (hold_after > 0 && ++ran == hold_after) {
      auto cancel = library::ml_job::new_cancel_flag();
      auto lease = library::ml_job::acquire_ml_lease(*lib, cancel);
      if (!lease || !std::holds_alternative<library::ml_job::MlLease>(*lease)) {
        say("holding: the lease could not be taken");
        return 9;
      }
      say("holding the lease");
      for (;;) std::this_thread::sleep_for(1s);
    }
  }
  if (auto f = oplog::writer::flush_outbox(*lib); !f) std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
  return 0;
}

int people_edits(library::Library& lib, const DeviceRun& run, const Decided& decided) {
  std::mt19937_64 rng(run.seed);
  // That many edits made, not tried: a draw that changes nothing (a merge into
  // itself, a name a person has) is drawn again, within a bound.
  int made = 0;
  for (int i = 0; made < run.decisions && i < 20 * run.decisions; ++i)
    if (people_edit(lib, rng, run.name + " " + std::to_string(i), decided)) ++made;
  if (auto f = oplog::writer::flush_outbox(lib); !f) std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
  say("people: " + std::to_string(made) + " edits");
  return 0;
}

// Every live person with a face gets one of its own faces as its cover, as
// the People view sets one; "cover: <person> <face>" for each.
int covers(library::Library& lib) {
  namespace pm = faces::person_mutations;
  const auto now = static_cast<std::int64_t>(lib.clock->now_ms());
  for (const std::string& row : rows(*lib.pool,
                                     "SELECT p.id, (SELECT f.id FROM faces f WHERE f.person_id = p.id\n"
                                     "  ORDER BY f.id DESC LIMIT 1) FROM people p WHERE p.retired = 0 ORDER BY p.id")) {
    const auto person = Uuid::parse(row.substr(0, 36));
    const auto face = row.size() > 37 ? Uuid::parse(row.substr(37)) : std::nullopt;
    if (!person || !face) continue;
    if (!pm::check_cover_face(lib, *person, *face) ||
        !pm::apply_person_field(lib, *person, oplog::OpValue::person_cover_face(*face), now))
      return 11;
    say("cover: " + person->to_string() + " " + face->to_string());
  }
  if (auto f = oplog::writer::flush_outbox(lib); !f) std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
  return 0;
}

// A rescan that keeps people, as the command runs it: this device's faces
// reset under the lease, then a new faces generation that tells every other
// device to discard its own, then the pass.
int rescan(const std::shared_ptr<library::Library>& lib) {
  QuietRunner runner;
  auto done = face_pass(runner.runner, lib, {}, [](library::Library& library) -> Result<void, std::string> {
    auto count = faces::people_count(*library.pool);
    if (!count) return fail(library::LibraryError(count.error()).display());
    auto reset =
        *count == 0 ? faces::reset_all_faces(*library.pool) : faces::reset_for_rescan_preserving_people(*library.pool);
    if (!reset) return fail(reset.error().display());
    if (auto r = derived::generation::start_faces_generation(library); !r) return fail(r.error().display());
    return {};
  });
  if (!done) {
    std::fprintf(stderr, "rescan: %s\n", done.error().c_str());
    return 10;
  }
  say("faces: rescanned, " + std::to_string(*done) + " done");
  if (auto f = oplog::writer::flush_outbox(*lib); !f) std::fprintf(stderr, "flush: %s\n", f.error().display().c_str());
  return 0;
}

}  // namespace

bool has_people(library::Library& lib) {
  return ids_of(lib, "SELECT id FROM people WHERE retired = 0 LIMIT 2").size() == 2 &&
         !ids_of(lib, "SELECT id FROM faces LIMIT 1").empty();
}

bool people_edit(library::Library& lib, std::mt19937_64& rng, const std::string& label, const Decided& decided) {
  namespace pm = faces::person_mutations;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto people = ids_of(lib, "SELECT id FROM people WHERE retired = 0 ORDER BY id");
  const auto faces = ids_of(lib, "SELECT id FROM faces ORDER BY id");
  if (people.size() < 2 || faces.empty()) return false;
  const Uuid& person = people[pick(people.size())];
  const std::string entity = oplog::EntityKey::person(person).format();
  const auto now = static_cast<std::int64_t>(lib.clock->now_ms());
  switch (pick(5)) {
    case 0:
      if (!pm::apply_person_field(lib, person, oplog::OpValue::person_name(label + " names " + std::to_string(pick(50))),
                                  now))
        return false;
      decided(entity, "person_name");
      return true;
    case 1:
      if (!pm::apply_person_field(lib, person, oplog::OpValue::person_hidden(pick(2) == 1), now)) return false;
      decided(entity, "person_hidden");
      return true;
    case 2: {
      // Never down to one person: a device left with one could make no edit
      // of any kind after it.
      const Uuid& into = people[pick(people.size())];
      if (people.size() < 3 || into == person || !pm::merge_people(lib, person, into, now)) return false;
      decided(entity, "person_merged_into");
      return true;
    }
    case 3: {
      const Uuid moved[] = {faces[pick(faces.size())]};
      if (!pm::reassign_faces(lib, moved, person, now)) return false;
      decided(oplog::EntityKey::face(moved[0]).format(), "face_person");
      return true;
    }
    default: {
      const Uuid moved[] = {faces[pick(faces.size())]};
      const Uuid fresh = Uuid::new_v4();
      if (!pm::create_from_faces(lib, moved, fresh, label + " new", now)) return false;
      decided(oplog::EntityKey::person(fresh).format(), "person_name");
      decided(oplog::EntityKey::face(moved[0]).format(), "face_person");
      return true;
    }
  }
}

void install_artifact_hand_off() {
  jobs::set_artifact_hand_off({
      .ingest = [](library::Library& library, derived::DerivedKind kind) -> Result<void, std::string> {
        auto counts = derived::ingest::ingest_kind(library, kind);
        if (!counts) return fail(counts.error().display());
        return {};
      },
      .share = [](library::Library& library, derived::DerivedKind kind) -> Result<void, std::string> {
        auto counts = derived::exports::export_pending(library, kind);
        if (!counts) return fail(counts.error().display());
        return {};
      },
  });
}

int analysis_mode(const std::shared_ptr<library::Library>& lib, const DeviceRun& run,
                  const std::function<void()>& catch_up, const Decided& decided) {
  catch_up();
  if (run.mode == "people") return people_edits(*lib, run, decided);
  if (run.mode == "rescan") return rescan(lib);
  if (run.mode == "covers") return covers(*lib);
  if (run.mode == "passes") return passes(lib, run.decisions);
  if (run.mode == "takeover") {
    // A lease state whose monotonic clock the test pushes on: the holder's
    // record is seen once, then again past its time-to-live.
    auto steady = std::make_shared<JumpingSteadyClock>();
    lib->ml_lease = std::make_shared<library::ml_job::MlLeaseState>(library::ml_job::LeaseTiming{steady});
    QuietRunner runner;
    say(one_pass(runner.runner, lib, derived::DerivedKind::ocr));
    steady->jump(library::ml_job::kLeaseTtlMs + 1'000);
    return passes(lib, 0);
  }
  return 2;
}

}  // namespace vornelic::testing
