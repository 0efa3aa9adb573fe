#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests of our clients (update check,
// crash upload, map resources, downloads): answers each request with what the
// handler returns and keeps every request it saw. Each connection is served on
// its own thread, so a slow or endless answer holds up no other request.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/unique_fd.h"

namespace vornelic::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view name) const;
};

// Writes part of a streamed body; false once the client has gone or the server
// is stopping.
using BodyWriter = std::function<bool(std::string_view)>;

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When set, the body comes from here instead of `body`, written as it goes and
  // ended by closing the connection; Content-Length is `announced_length` if any.
  std::function<void(const BodyWriter&)> stream = {};
  std::optional<std::size_t> announced_length = {};
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<HttpRequest> requests();
  // True once the destructor began: a streaming answer ends when it sees it.
  bool stopping() const { return stop_; }

 private:
  void serve();
  void answer(util::UniqueFd fd);
  Handler handler_;
  util::UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace vornelic::testing
