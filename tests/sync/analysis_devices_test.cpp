// Analysis shared between devices, each a process of its own on one library
// folder with the generated models installed: one device runs the passes and
// holds the lease, the others meet the holder and take its results from the
// artifact files; the holder is killed, its lease goes stale for another
// device, which takes over and finishes the analysis; every catalog ends with
// the same results, people and assignments, also a device that joins later
// from a snapshot. And a "peer" that writes hostile files into the artifact
// folders stops no device.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/derived/artifact.h"
#include "core/derived/artifact_files.h"
#include "core/hash/content_hash.h"
#include "core/library/ml_job.h"
#include "tests/support/wait.h"
#include "tests/sync/world.h"

namespace vornelic::testing {
namespace {

using derived::DerivedKind;

std::vector<std::string> with_prefix(const std::vector<std::string>& rows, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (r.starts_with(prefix)) out.push_back(r);
  return out;
}

// The content hashes of the assets a dump names, in order.
std::vector<std::string> asset_hashes(const std::vector<std::string>& replicated_rows) {
  std::vector<std::string> out;
  for (const auto& r : replicated_rows)
    if (r.starts_with("assets: ")) out.push_back(r.substr(8, 64));
  return out;
}

struct Dumps {
  std::vector<std::vector<std::string>> replicated;
  std::vector<std::vector<std::string>> derived;
};

Dumps dumps_of(World& w) {
  Dumps d;
  for (const auto& device : w.devices()) {
    d.replicated.push_back(lines_of(w.dump_of(device)));
    d.derived.push_back(lines_of(w.dump_of(device).string() + ".derived"));
  }
  return d;
}

// The row without its field `index` ("|"-separated, after the "name: " prefix).
std::string without_field(const std::string& row, std::size_t index) {
  std::vector<std::string> fields;
  std::size_t at = row.find(": ") + 2, bar;
  const std::string head = row.substr(0, at);
  while ((bar = row.find('|', at)) != std::string::npos) {
    fields.push_back(row.substr(at, bar - at));
    at = bar + 1;
  }
  fields.push_back(row.substr(at));
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(index));
  std::string out = head;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "|" : "") + fields[i];
  return out;
}

// What devices agree on once faces travel as artifacts. One column stays
// each device's own: a person row's updated_at. A person the face pass founds
// starts at that device's cycle time, one taken from an artifact at the time of
// the ingest (an artifact carries no time); and edits touch people no op names:
// a merge's destination, and a moved face's former person, which is where that
// face showed on the editing device when the user moved it.
std::vector<std::string> comparable(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.starts_with("people: ") ? without_field(r, 4) : r);
  return out;
}

// Every catalog holds what the first one holds, rows of the op log and
// analysis results alike.
void expect_same_catalogs(World& w, const Dumps& d) {
  ASSERT_FALSE(d.replicated.empty());
  ASSERT_FALSE(d.replicated[0].empty());
  const auto first = comparable(d.replicated[0]);
  for (std::size_t k = 1; k < d.replicated.size(); ++k) {
    EXPECT_EQ(difference(first, comparable(d.replicated[k])), "") << "d0 against " << w.devices()[k].name;
    EXPECT_EQ(difference(d.derived[0], d.derived[k]), "") << "derived rows: d0 against " << w.devices()[k].name;
  }
}

// "<kind>: ..." report lines of the device's passes.
std::vector<std::string> pass_lines(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    for (DerivedKind k : derived::kAllDerivedKinds)
      if (line.starts_with(std::string(derived::as_str(k)) + ": ")) out.push_back(line);
  return out;
}

TEST(ThreeDevicesAnalysis, OneDeviceAnalysesTheOthersTakeItsResultsAndAnotherTakesOver) {
  World w(11);
  auto& devices = w.devices();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "create", 0)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "import", 6)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[1], "import", 3)), 0);

  // d0 runs the media-type and tag passes, then keeps the lease.
  auto holder = w.spawn(w.run_of(devices[0], "passes", 2));
  ASSERT_TRUE(wait_until(120s, [&] {
    return w.output_of(devices[0]).find("holding") != std::string::npos || holder->poll() != -1;
  }));
  ASSERT_EQ(holder->poll(), -1) << w.output_of(devices[0]);
  const std::string d0_out = w.output_of(devices[0]);
  EXPECT_NE(d0_out.find("tags: ran, 9 done"), std::string::npos) << d0_out;

  // The others want to analyse too: each pass meets the holder, no model runs.
  for (std::size_t k : {1u, 2u}) {
    ASSERT_EQ(w.run_alone(w.run_of(devices[k], "passes", 0)), 0);
    const auto lines = pass_lines(w.output_of(devices[k]));
    EXPECT_EQ(lines.size(), 4u) << w.output_of(devices[k]);
    for (const auto& line : lines) EXPECT_NE(line.find(": held by d0"), std::string::npos) << devices[k].name << " " << line;
  }
  // They take d0's tags from the share meanwhile (d0 itself is busy).
  for (std::size_t k : {1u, 2u}) w.run_alone(w.run_of(devices[k], "settle", 0, w.dump_of(devices[k])));
  {
    const Dumps d = dumps_of(w);
    EXPECT_EQ(with_prefix(d.derived[1], "tags: ").size(), 9u);
    EXPECT_EQ(with_prefix(d.derived[1], "tags: "), with_prefix(d.derived[2], "tags: "));
  }

  // d0 goes away holding the lease: for d1 its record is fresh at first, then
  // stale, and d1 takes over: it finds the tags done and does text and faces.
  holder->kill();
  ASSERT_EQ(w.run_alone(w.run_of(devices[1], "takeover", 0)), 0);
  const std::string d1_out = w.output_of(devices[1]);
  const auto d1_lines = pass_lines(d1_out);
  ASSERT_GE(d1_lines.size(), 5u) << d1_out;
  const std::vector<std::string> takeover(d1_lines.end() - 5, d1_lines.end());
  EXPECT_EQ(takeover[0], "ocr: held by d0") << d1_out;
  EXPECT_EQ(takeover[1], "media_types: did not run, 0 done") << d1_out;
  EXPECT_EQ(takeover[2], "tags: ran, 0 done") << d1_out;
  EXPECT_EQ(takeover[3], "ocr: ran, 9 done") << d1_out;
  EXPECT_EQ(takeover[4], "faces: ran, 9 done") << d1_out;

  const auto analysed = asset_hashes(lines_of(w.dump_of(devices[1])));

  // Decisions on every device with kills and outages, people edits and new
  // photos among them, which d2 analyses once the others are quiet.
  w.decide(16, true);
  EXPECT_GE(w.kills(), 3);
  EXPECT_GE(w.outages(), 3);
  ASSERT_EQ(w.run_alone(w.run_of(devices[2], "passes", 0)), 0);

  // Everyone settles; a day later the segments leave the share and a fourth
  // device can only start from a snapshot, then takes the artifacts in.
  w.settle(2);
  for (auto& d : devices) d.skew_ms += 25 * 3'600'000ll;
  w.settle(2);
  w.prune_all_segments();
  w.add_device("d3", 25 * 3'600'000ll);
  w.run_alone(w.run_of(devices.back(), "settle", 0, w.dump_of(devices.back())));

  const Dumps d = dumps_of(w);
  expect_same_catalogs(w, d);
  ASSERT_EQ(analysed.size(), 9u);
  for (const auto& hash : analysed) {
    const auto status = with_prefix(d.derived[0], "status: " + hash);
    ASSERT_EQ(status.size(), 1u) << hash;
    EXPECT_EQ(status[0].substr(status[0].find('|')), "|scanned|scanned|tagged|scanned") << status[0];
    const auto texts = with_prefix(d.derived[0], "texts: " + hash);
    ASSERT_EQ(texts.size(), 1u) << hash;
    EXPECT_NE(texts[0].find("|Hello|"), std::string::npos) << texts[0];
  }
  EXPECT_FALSE(with_prefix(d.derived[0], "face boxes: ").empty());
  EXPECT_FALSE(with_prefix(d.replicated[0], "people: ").empty());
  // Every decision a call reported as done is in force, people edits too.
  const auto kinds = decisions_in_force(w, d.replicated[0]);
  int people_edits = 0;
  for (const char* field : {"person_name", "person_hidden", "person_merged_into", "face_person"})
    people_edits += kinds.contains(field) ? kinds.at(field) : 0;
  EXPECT_GT(people_edits, 0);
}

// A device that died a day ago holding the lease stops nobody: its record is
// stale at once for every device, whatever their clocks (hours apart here).
// Something that is no record at all in its place (a FIFO) is respected for the
// lease's lifetime, then replaced; the passes run after it.
TEST(ThreeDevicesAnalysis, ADeadDevicesLeaseAndAJammedLeaseEntryStopNoDevice) {
  World w(13);
  auto& devices = w.devices();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "create", 0)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "import", 3)), 0);
  const fs::path lease = library::ml_job::lease_path(w.share());
  fs::create_directories(lease.parent_path());

  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::uint64_t day_ago = now_ms - 86'400'000;
  write_text(lease, library::ml_job::LeaseRecord{Uuid::new_v4(), Uuid::new_v4(), "gone", day_ago, day_ago,
                                                 library::ml_job::kLeaseTtlMs}
                        .to_json());
  fs::last_write_time(lease, fs::last_write_time(lease) - std::chrono::hours(24));
  for (std::size_t k : {1u, 2u}) {
    const std::size_t before = pass_lines(w.output_of(devices[k])).size();
    ASSERT_EQ(w.run_alone(w.run_of(devices[k], "passes", 0)), 0);
    const auto all = pass_lines(w.output_of(devices[k]));
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(lines.size(), 4u) << w.output_of(devices[k]);
    for (const auto& line : lines) EXPECT_EQ(line.find("held by"), std::string::npos) << devices[k].name << " " << line;
    EXPECT_FALSE(fs::exists(lease)) << devices[k].name << ": the passes gave the lease back";
    // Its record is taken over once; later it is simply gone.
    if (k == 1) {
      write_text(lease, library::ml_job::LeaseRecord{Uuid::new_v4(), Uuid::new_v4(), "gone", day_ago, day_ago,
                                                     library::ml_job::kLeaseTtlMs}
                            .to_json());
      fs::last_write_time(lease, fs::last_write_time(lease) - std::chrono::hours(24));
    }
  }
  {
    const auto lines = pass_lines(w.output_of(devices[1]));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "tags: ran, 3 done"), lines.end()) << w.output_of(devices[1]);
  }

  ASSERT_EQ(::mkfifo(lease.c_str(), 0644), 0);
  const std::size_t before = pass_lines(w.output_of(devices[0])).size();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "takeover", 0)), 0);
  const auto all = pass_lines(w.output_of(devices[0]));
  const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(lines.size(), 5u) << w.output_of(devices[0]);
  EXPECT_EQ(lines[0], "ocr: held by ") << w.output_of(devices[0]);
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("held by"), std::string::npos) << lines[i] << "\n" << w.output_of(devices[0]);
  struct stat st {};
  EXPECT_TRUE(::lstat(lease.c_str(), &st) != 0 || S_ISREG(st.st_mode)) << "the FIFO is still there";
}

// Faces found on one device reach the others; then every device edits people
// at once (rename, hide, merge, faces moved, new people from faces) without
// seeing the others' edits, and once they have read each other every catalog
// has the same people, faces and assignments, with every edit in force or
// overtaken by a later one.
TEST(ThreeDevicesAnalysis, PeopleEditedOnEveryDeviceAtOnceEndTheSame) {
  World w(13);
  auto& devices = w.devices();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "create", 0)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "import", 6)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "passes", 0)), 0);
  EXPECT_NE(w.output_of(devices[0]).find("faces: ran, 6 done"), std::string::npos) << w.output_of(devices[0]);
  w.settle(1);
  {
    const Dumps d = dumps_of(w);
    ASSERT_FALSE(with_prefix(d.replicated[0], "faces: ").empty());
    for (std::size_t k : {1u, 2u})
      EXPECT_EQ(comparable(with_prefix(d.replicated[k], "faces: ")), comparable(with_prefix(d.replicated[0], "faces: ")))
          << devices[k].name;
  }

  std::vector<std::unique_ptr<Child>> editing;
  for (auto& d : devices) editing.push_back(w.spawn(w.run_of(d, "people", 15)));
  for (std::size_t k = 0; k < editing.size(); ++k)
    ASSERT_EQ(editing[k]->wait(), 0) << w.output_of(devices[k]);
  w.settle(2);
  const Dumps d = dumps_of(w);
  expect_same_catalogs(w, d);
  const auto kinds = decisions_in_force(w, d.replicated[0]);
  for (const char* field : {"person_name", "person_hidden", "person_merged_into", "face_person"})
    EXPECT_GT(kinds.contains(field) ? kinds.at(field) : 0, 0) << "no edit of the kind " << field;

  // d2 chooses a cover for every person among its own faces, which every
  // device takes.
  const std::size_t covers_from = w.output_of(devices[2]).size();
  ASSERT_EQ(w.run_alone(w.run_of(devices[2], "covers", 0)), 0);
  std::map<std::string, std::string> chosen;  // person -> face
  {
    std::istringstream in(w.output_of(devices[2]).substr(covers_from));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("cover: ")) chosen[line.substr(7, 36)] = line.substr(44, 36);
  }
  ASSERT_FALSE(chosen.empty()) << w.output_of(devices[2]);
  w.settle(1);

  // d1 finds the faces again from scratch, keeping the people: the new faces
  // generation reaches the others, which discard their faces and take d1's.
  ASSERT_EQ(w.run_alone(w.run_of(devices[1], "rescan", 0)), 0);
  EXPECT_NE(w.output_of(devices[1]).find("faces: rescanned, 6 done"), std::string::npos) << w.output_of(devices[1]);
  w.settle(2);
  const Dumps after = dumps_of(w);
  expect_same_catalogs(w, after);
  const auto faces_before = with_prefix(d.replicated[0], "faces: "), faces_after = with_prefix(after.replicated[0], "faces: ");
  EXPECT_EQ(faces_after.size(), faces_before.size());
  // The faces d1 found anew (the rescan keeps those a user put to a person)
  // are the faces every device has.
  std::set<std::string> ids_before;
  for (const auto& f : faces_before) ids_before.insert(f.substr(7, 36));
  std::size_t fresh = 0;
  for (const auto& f : faces_after) fresh += ids_before.contains(f.substr(7, 36)) ? 0 : 1;
  // The rescan keeps the faces put to a person by hand and the chosen covers;
  // the random edits and choices may have made that every face.
  std::set<std::string> kept;
  for (const auto& f : faces_before)
    if (f.ends_with("|1")) kept.insert(f.substr(7, 36));
  for (const auto& [person, face] : chosen) kept.insert(face);
  if (kept.size() < faces_before.size()) EXPECT_GT(fresh, 0u);
  // A cover chosen on a person's own face is a face the rescan kept: it
  // stays on every device, and so does the face with its id.
  for (const auto& [person, face] : chosen) {
    for (std::size_t k = 0; k < after.replicated.size(); ++k) {
      const auto row = with_prefix(after.replicated[k], "people: " + person);
      ASSERT_EQ(row.size(), 1u) << devices[k].name << " " << person;
      if (row[0].ends_with("|1")) continue;  // retired since (merged away): a tombstone
      EXPECT_NE(row[0].find("|" + face + "|"), std::string::npos) << devices[k].name << " " << row[0];
      EXPECT_EQ(with_prefix(after.replicated[k], "faces: " + face).size(), 1u) << devices[k].name << " " << face;
    }
  }
  // The people users named are still there.
  for (const auto& p : with_prefix(d.replicated[0], "people: ")) {
    if (p.find(" names ") == std::string::npos && p.find(" new ") == std::string::npos) continue;
    const std::string id = p.substr(8, 36);
    EXPECT_FALSE(with_prefix(after.replicated[0], "people: " + id).empty()) << p;
  }
}

// The files a hostile peer leaves in a kind's artifact folder, one for each of
// the first assets (the first is a good artifact).
struct Planted {
  std::string name;
  std::string hash;
};

std::string ocr_record() {
  derived::OcrArtifact ocr;
  ocr.source_w = 96;
  ocr.source_h = 64;
  ocr.lines.push_back({"peer", 0.75, "[0.0,0.0,1.0,0.0,1.0,1.0,0.0,1.0]"});
  return derived::DerivedArtifact{ocr}.encode();
}

std::string good_record(DerivedKind kind) {
  switch (kind) {
    case DerivedKind::ocr: return ocr_record();
    case DerivedKind::tags: {
      derived::TagsArtifact tags;
      tags.tags.push_back({"party", 0.625});
      tags.search_text = "peer party";
      return derived::DerivedArtifact{tags}.encode();
    }
    case DerivedKind::media_types:
      return derived::DerivedArtifact{derived::MediaTypesArtifact{{derived::ArtifactMediaType::screenshot}}}.encode();
    case DerivedKind::faces: return derived::DerivedArtifact{derived::FacesArtifact{}}.encode();
  }
  return {};
}

void plant(const fs::path& folder, const std::string& hash, const std::string& what, DerivedKind kind,
           const fs::path& outside) {
  const fs::path shard = folder / hash.substr(0, 2);
  fs::create_directories(shard);
  const fs::path file = shard / (hash + ".cbor");
  auto write = [&](const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; };
  if (what == "good") write(good_record(kind));
  if (what == "garbage") {
    std::string bytes(4096, '\0');
    std::mt19937_64 rng(std::hash<std::string>{}(hash));
    for (auto& c : bytes) c = static_cast<char>(rng());
    write(bytes);
  }
  if (what == "truncated") {
    const std::string r = good_record(kind == DerivedKind::faces ? DerivedKind::ocr : kind);
    write(r.substr(0, r.size() / 2));
  }
  if (what == "huge") {
    // Sparse: past the size cap without filling the disk.
    { std::ofstream(file, std::ios::binary) << good_record(kind); }
    fs::resize_file(file, derived::kMaxArtifactBytes + 4096);
  }
  if (what == "deep") {
    std::string bytes = "\xa1\x64Tags";
    bytes.append(200'000, '\x81');
    bytes.push_back('\x00');
    write(bytes);
  }
  if (what == "wrong kind") write(kind == DerivedKind::ocr ? good_record(DerivedKind::tags) : ocr_record());
  if (what == "link") fs::create_symlink(outside, file);
  if (what == "fifo") {
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  }
  if (what == "folder") fs::create_directories(file / "inside");
}

const char* const kHostile[] = {"good", "garbage", "truncated", "huge", "deep", "wrong kind", "link", "fifo", "folder"};

TEST(ThreeDevicesAnalysis, HostileArtifactFilesStopNoDevice) {
  World w(12);
  auto& devices = w.devices();
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "create", 0)), 0);
  ASSERT_EQ(w.run_alone(w.run_of(devices[0], "import", 11)), 0);
  // The photos' hashes, before any device has looked at the share.
  std::vector<std::string> hashes;
  for (auto it = fs::recursive_directory_iterator(w.share()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vornelic") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) hashes.push_back(hash::hash_file(it->path())->to_hex());
  }
  std::sort(hashes.begin(), hashes.end());
  ASSERT_EQ(hashes.size(), 11u);

  // The peer: for each kind, one file of each sort for the first nine assets
  // (the last two have none), and oddities around them.
  const fs::path outside = w.dir() / "outside.cbor";
  write_text(outside, good_record(DerivedKind::tags));
  for (DerivedKind kind : derived::kAllDerivedKinds) {
    const fs::path folder = derived::artifact_folder(w.share(), kind, std::nullopt).path();
    for (std::size_t i = 0; i < std::size(kHostile); ++i) plant(folder, hashes[i], kHostile[i], kind, outside);
    fs::create_directories(folder / "zz");
    write_text(folder / "zz" / (std::string(64, 'f') + ".cbor"), "no asset has this hash");
    write_text(folder / (hashes[9] + ".cbor"), good_record(kind));  // not in a shard folder
    fs::create_symlink("/", folder / "yy");                          // a shard that is a link
    ASSERT_EQ(::mkfifo((folder / "xx").c_str(), 0644), 0);           // a shard that is a FIFO
    write_text(folder / hashes[10].substr(0, 2) / (hashes[10] + ".cbor.tmp-1"), "half written");
  }

  // d1 analyses: it takes the one good artifact of each kind, analyses the
  // rest itself and ends; every pass runs to its end.
  auto analyser = w.spawn(w.run_of(devices[1], "passes", 0));
  const bool ended = wait_until(180s, [&] { return analyser->poll() != -1; });
  if (!ended) analyser->kill();
  ASSERT_TRUE(ended) << "d1's passes never ended\n" << w.output_of(devices[1]);
  ASSERT_EQ(analyser->poll(), 0) << w.output_of(devices[1]);
  const std::string out = w.output_of(devices[1]);
  // (Media types are classified at import: there is nothing pending for their pass.)
  EXPECT_NE(out.find("tags: ran, 10 done"), std::string::npos) << out;
  EXPECT_NE(out.find("ocr: ran, 10 done"), std::string::npos) << out;
  EXPECT_NE(out.find("faces: ran, 10 done"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;

  // Nothing of the peer's was replaced or followed: a name another device
  // holds stays its file.
  for (DerivedKind kind : derived::kAllDerivedKinds) {
    const fs::path folder = derived::artifact_folder(w.share(), kind, std::nullopt).path();
    auto at = [&](std::size_t i) { return folder / hashes[i].substr(0, 2) / (hashes[i] + ".cbor"); };
    EXPECT_TRUE(fs::is_symlink(at(6))) << at(6);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at(7)))) << at(7);
    EXPECT_TRUE(fs::is_directory(at(8))) << at(8);
    EXPECT_EQ(fs::file_size(at(3)), derived::kMaxArtifactBytes + 4096);
  }
  EXPECT_EQ(read_text(outside), good_record(DerivedKind::tags));

  // The others read the share, folders and all, and go on.
  w.settle(2);
  const Dumps d = dumps_of(w);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    SCOPED_TRACE(devices[k].name);
    const auto& rows = d.derived[k];
    // The peer's good artifacts are in every catalog.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "tags: " + hashes[0] + "|party|0.625"), rows.end());
    EXPECT_EQ(with_prefix(rows, "texts: " + hashes[0]),
              std::vector<std::string>{"texts: " + hashes[0] + "|0|peer|0.75|[0.0,0.0,1.0,0.0,1.0,1.0,0.0,1.0]"});
    // The file outside the shard folders and the link's target are not taken.
    for (const auto& r : rows) {
      EXPECT_FALSE(r.starts_with("tags: " + hashes[9] + "|party")) << r;
      EXPECT_FALSE(r.starts_with("tags: " + hashes[6] + "|party")) << r;
    }
  }
  // d1's own results, for the assets without a readable artifact, reached
  // the others through the share where no hostile file held the name.
  EXPECT_EQ(difference(with_prefix(d.derived[1], "tags: " + hashes[10]), with_prefix(d.derived[2], "tags: " + hashes[10])),
            "");
  EXPECT_FALSE(with_prefix(d.derived[2], "tags: " + hashes[10]).empty());
  EXPECT_EQ(difference(comparable(d.replicated[0]), comparable(d.replicated[2])), "");
}

}  // namespace
}  // namespace vornelic::testing
