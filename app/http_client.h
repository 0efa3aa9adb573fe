#pragma once
// A small blocking HTTP client over libcurl for the shell's two services (update
// check, crash upload): one handle per client, a time-out per whole request.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace vornelic::app {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  [[nodiscard]] static Result<HttpClient, std::string> create(std::chrono::seconds timeout);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Error: the transport's text (no connection, time-out, TLS).
  [[nodiscard]] Result<HttpResponse, std::string> get(const std::string& url);
  // The response body is not read.
  [[nodiscard]] Result<HttpResponse, std::string> post(const std::string& url, std::string_view content_type,
                                                       std::string_view body);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace vornelic::app
