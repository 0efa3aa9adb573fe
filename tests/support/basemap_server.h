#pragma once
// The test basemap pack (tests/support/basemap) as the map's outside world on
// 127.0.0.1: a tile server that answers every resource of the pack under its
// upstream path (styles/positron, planet, planet/<version>/<z>/<x>/<y>.pbf),
// and the model server's copy of the pack file itself.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace vornelic::testing {

// Where the pack download asks for the file.
inline constexpr const char* kBasemapPackPath = "/map/world-basemap-2026.10/world-basemap.sqlite";

// Every row of a pack file: key to content (inflated).
std::map<std::string, std::string> read_pack(const std::filesystem::path& pack);

class TileServer {
 public:
  explicit TileServer(const std::filesystem::path& pack);
  std::string base_url() const { return server_->base_url(); }
  // The paths asked for, in order (without the leading "/"), also after stop().
  std::vector<std::string> paths();
  // The server goes away: its port refuses connections from now on.
  void stop();

 private:
  std::map<std::string, std::string> resources_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::string> asked_before_stop_;
};

// The pack's SHA-256 as 64 lowercase hex digits.
std::string file_sha256(const std::filesystem::path& file);

}  // namespace vornelic::testing
