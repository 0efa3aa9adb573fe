/*
 * Serves the contents of a basemap pack over local HTTP and records what was asked for. read_pack
 * loads and inflates the whole SQLite file once, so requests are answered from memory and the pack
 * is not opened again. The handler turns a request path into a key with the program's own parser
 * and looks it up in that map. stop() saves the request list before dropping the server, which
 * keeps paths() usable afterwards, while base_url() needs the server to be running.
 */
#include "tests/support/basemap_server.h"

#include <sqlite3.h>

#include <stdexcept>

#include "core/map/gzip.h"
#include "core/map/resolver.h"
#include "tests/support/temp_dir.h"

namespace vornelic::testing {

std::map<std::string, std::string> read_pack(const std::filesystem::path& pack) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(pack.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open the pack " + pack.string());
  }
  std::map<std::string, std::string> rows;
  sqlite3_stmt* st = nullptr;
  // A failed prepare, such as a missing table, leaves the map empty and ends in the exception for
  // an empty pack below.
  if (sqlite3_prepare_v2(db, "SELECT key, data FROM resources", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string key(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      // The view points into SQLite's own memory, which is valid only until the next step, so the
      // row is inflated before moving on.
      std::string_view data(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                            static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
      auto content = map::gzip_inflate(data, 64u << 20);
      if (!content) throw std::runtime_error("pack row " + key + " is not gzip: " + content.error());
      rows.emplace(std::move(key), std::move(*content));
    }
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rows.empty()) throw std::runtime_error("the pack " + pack.string() + " has no resources");
  return rows;
}

TileServer::TileServer(const std::filesystem::path& pack) : resources_(read_pack(pack)) {
  // The handler captures this and reads resources_, so the object must not be moved. resources_ is
  // declared before server_, so it is filled before the server exists and destroyed after it.
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& request) {
    // The upstream path maps to the pack's key as the program maps it.
    auto rp = map::parse_resource_path(std::string_view(request.path).substr(1));
    if (!rp) return HttpAnswer{400, "bad path", "text/plain"};
    auto it = resources_.find(rp->key);
    if (it == resources_.end()) return HttpAnswer{404, "not found", "text/plain"};
    const bool tile = rp->key.ends_with(".pbf");
    return HttpAnswer{200, it->second, tile ? "application/x-protobuf" : "application/json"};
  });
}

std::vector<std::string> TileServer::paths() {
  if (!server_) return asked_before_stop_;
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) out.push_back(r.path.substr(1));
  return out;
}

void TileServer::stop() {
  // Must come before the reset, as the list lives in the server. A second stop() just copies the
  // saved list onto itself.
  asked_before_stop_ = paths();
  server_.reset();
}

std::string file_sha256(const std::filesystem::path& file) {
  // sha256sum prints the digest, then the file name; the first 64 characters are the digest.
  std::string out = run_capture({"sha256sum", file.string()});
  return out.substr(0, 64);
}

}  // namespace vornelic::testing
