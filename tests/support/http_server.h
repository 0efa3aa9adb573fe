#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests of our clients (update check,
// crash upload): answers each request with what the handler returns and keeps
// every request it saw.
#include <atomic>
#include <functional>
#include <mutex>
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

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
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

 private:
  void serve();
  Handler handler_;
  util::UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace vornelic::testing
