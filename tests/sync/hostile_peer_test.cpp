// Three honest devices share a library with a hostile peer: it writes into the
// share what no device of the library would, and the honest devices must
// still converge. In its own folder, ops with the highest clock the reader
// takes, a setting past the size limit and hundreds of paths that never exist;
// a segment numbered at the top of the range; in an honest device's folder, a
// FIFO at that device's next segment number and a file two numbers above it;
// a FIFO named as the newest snapshot vector; an edit stack of 10,000 turns by
// 45 degrees, and more people edits naming faces that never arrive than any
// device keeps waiting.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/editor/edit_stack.h"
#include "core/oplog/op.h"
#include "core/oplog/store.h"
#include "core/util/json_strict.h"
#include "tests/sync/world.h"

namespace vornelic::testing {
namespace {

std::string op_line(const oplog::Op& op) {
  auto line = op.to_json();
  EXPECT_TRUE(line) << line.error().display();
  return line ? *line + "\n" : std::string();
}

// The device folders of the share: honest ones only, the hostile one made here.
std::set<std::string> device_folders(const World& w) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(w.share() / ".vornelic/sync"))
    if (Uuid::parse(e.path().filename().string())) out.insert(e.path().filename().string());
  return out;
}

std::uint64_t newest_segment(const fs::path& folder) {
  std::uint64_t newest = 0;
  for (auto& e : fs::directory_iterator(folder))
    if (auto seq = oplog::writer::parse_segment_name(e.path().filename().string()); seq && e.is_regular_file())
      newest = std::max(newest, *seq);
  return newest;
}

void plant_in_own_folder(const World& w, const Uuid& hostile) {
  const fs::path folder = w.share() / ".vornelic/sync" / hostile.to_string();
  fs::create_directories(folder);
  const oplog::Hlc top{0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFu, hostile};
  std::string segment;
  segment += op_line({top, oplog::EntityKey::setting("theme"), oplog::OpValue::setting(json::Value("poisoned"))});
  segment += op_line({oplog::Hlc{1'000, 0, hostile}, oplog::EntityKey::setting("big"),
                      oplog::OpValue::setting(json::Value(std::string(100 * 1024, 'x')))});
  for (int i = 0; i < 300; ++i)
    segment += op_line({oplog::Hlc{1'000, static_cast<std::uint32_t>(i + 1), hostile},
                        oplog::EntityKey::asset(hash::ContentHash::of_bytes("never " + std::to_string(i))),
                        oplog::OpValue::file_added("never/" + std::to_string(i) + ".jpg")});
  // Album values past every device's bounds, as no writer here would write them.
  const std::string album = oplog::EntityKey::album(Uuid::new_v4()).format();
  const std::string member =
      oplog::EntityKey::member(Uuid::new_v4(), hash::ContentHash::of_bytes("member")).format();
  auto raw = [&](std::uint32_t counter, const std::string& entity, std::string_view field, const std::string& value) {
    return R"({"hlc":{"wall_ms":1000,"counter":)" + std::to_string(counter) + R"(,"device":")" + hostile.to_string() +
           R"("},"entity":")" + entity + R"(","field":")" + std::string(field) + R"(","value":)" + value + "}\n";
  };
  segment += raw(400, album, "album_name", "\"" + std::string(oplog::kAlbumNameMaxChars + 1, 'N') + "\"");
  segment += raw(401, album, "album_rules", R"("{{{{")");
  segment += raw(402, member, "member_position", "\"" + std::string(oplog::kMemberPositionMaxChars + 1, 'P') + "\"");
  write_text(folder / oplog::writer::segment_name(1), segment);
  write_text(folder / "9223372036854775807.ops.ndjson", segment);

  std::string bounds;
  editor::EditStack turns;
  for (int i = 0; i < 10'000; ++i) turns.ops.push_back(editor::CropRotate{0, 0, 1, 1, i % 2 ? -45.0f : 45.0f});
  bounds += op_line({oplog::Hlc{2'000, 0, hostile}, oplog::EntityKey::asset(hash::ContentHash::of_bytes("turned")),
                     oplog::OpValue::edit_stack(std::move(turns))});
  for (std::int64_t i = 0; i < oplog::store::kPendingFacesPerDevice + 50; ++i)
    bounds += op_line({oplog::Hlc{3'000, static_cast<std::uint32_t>(i), hostile}, oplog::EntityKey::face(Uuid::new_v4()),
                       oplog::OpValue::face_person({Uuid::new_v4(), oplog::AssignmentSource::user})});
  write_text(folder / oplog::writer::segment_name(2), bounds);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(HostilePeer, HonestDevicesConvergeAroundWhatAPeerPlants) {
  World w(34);
  ASSERT_EQ(w.run_alone(w.run_of(w.devices()[0], "create", 0)), 0);
  w.decide(8, false);
  w.settle(1);

  const std::set<std::string> honest = device_folders(w);
  ASSERT_FALSE(honest.empty());
  const Uuid hostile = Uuid::new_v4();
  plant_in_own_folder(w, hostile);
  // In an honest folder that has written: its next number a FIFO, two above it a file.
  const fs::path victim = w.share() / ".vornelic/sync" / *honest.begin();
  const std::uint64_t next = newest_segment(victim) + 1;
  ASSERT_GT(next, 1u);
  ASSERT_EQ(::mkfifo((victim / oplog::writer::segment_name(next)).c_str(), 0644), 0);
  write_text(victim / oplog::writer::segment_name(next + 2), "not an op\n");
  // The newest snapshot vector a FIFO.
  fs::create_directories(w.share() / ".vornelic/sync/snapshots");
  ASSERT_EQ(::mkfifo((w.share() / ".vornelic/sync/snapshots/zzzzzzzzzzzzzzzzzzzzzzzz.vector.json").c_str(), 0644), 0);

  w.decide(8, false);
  w.settle(3);

  std::vector<std::vector<std::string>> dumps;
  for (const auto& d : w.devices()) dumps.push_back(lines_of(w.dump_of(d)));
  ASSERT_FALSE(dumps[0].empty());
  for (std::size_t k = 1; k < dumps.size(); ++k)
    EXPECT_EQ(difference(dumps[0], dumps[k]), "") << "d0 against " << w.devices()[k].name;
  // Every honest decision is in force or was overtaken; the victim's stream
  // went on past the planted entries for every reader.
  auto kinds = decisions_in_force(w, dumps[0]);
  int in_force = 0;
  for (const auto& [field, n] : kinds) in_force += n;
  EXPECT_GT(in_force, 0);
  EXPECT_GT(newest_segment(victim), next + 2);
  std::size_t waiting_faces = 0;
  for (const auto& row : dumps[0]) {
    EXPECT_EQ(row.find("poisoned"), std::string::npos) << row;
    EXPECT_EQ(row.find(std::string(1024, 'x')), std::string::npos) << row.substr(0, 80);
    EXPECT_EQ(row.find(std::string(1024, 'N')), std::string::npos) << row.substr(0, 80);
    EXPECT_EQ(row.find(std::string(1024, 'P')), std::string::npos) << row.substr(0, 80);
    EXPECT_EQ(row.find("{{{{"), std::string::npos) << row.substr(0, 80);
    EXPECT_LE(count_of(row, "crop_rotate"), editor::kMaxStackOps) << row.substr(0, 80);
    if (row.starts_with("pending: face:")) ++waiting_faces;
  }
  EXPECT_LE(waiting_faces, static_cast<std::size_t>(oplog::store::kPendingFacesPerDevice));
}

}  // namespace
}  // namespace vornelic::testing
