// Three honest devices share a library with a hostile peer: it writes into the
// share what no device of the library would, and the honest devices must
// still converge. In its own folder, ops with the highest clock the reader
// takes, a setting past the size limit and hundreds of paths that never exist;
// a segment numbered at the top of the range; in an honest device's folder, a
// FIFO at that device's next segment number and a file two numbers above it;
// a FIFO named as the newest snapshot vector.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/oplog/op.h"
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
  for (const auto& row : dumps[0]) {
    EXPECT_EQ(row.find("poisoned"), std::string::npos) << row;
    EXPECT_EQ(row.find(std::string(1024, 'x')), std::string::npos) << row.substr(0, 80);
    EXPECT_EQ(row.find(std::string(1024, 'N')), std::string::npos) << row.substr(0, 80);
    EXPECT_EQ(row.find(std::string(1024, 'P')), std::string::npos) << row.substr(0, 80);
    EXPECT_EQ(row.find("{{{{"), std::string::npos) << row.substr(0, 80);
  }
}

}  // namespace
}  // namespace vornelic::testing
