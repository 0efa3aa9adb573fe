/*
 * Sends blocking GET and POST requests through one libcurl handle that the client owns and reuses.
 * get and post choose the method and leave the rest to Impl::perform, which runs the transfer and
 * returns the response or an error text. Options stay on the handle between requests, so whatever
 * one request sets must be replaced or undone before it can affect the next. No lock guards the
 * handle: two threads must not use one client at once.
 */
#include "app/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "core/util/curl_setup.h"
#include "core/util/http_status.h"

namespace vornelic::app {
namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  // libcurl takes a return value other than the byte count offered as a write error and ends the
  // transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::chrono::seconds timeout{};
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  Result<HttpResponse, std::string> perform(const std::string& url, bool read_body) {
    HttpResponse response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    util::curl_set_base_options(curl);
    if (read_body) {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    } else {
      // Without a write function libcurl would print the body to standard output.
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    }
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    CURLcode code = curl_easy_perform(curl);
    // The handle outlives this stack buffer, so the pointer must be cleared before returning.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) return fail(std::string(message[0] ? message : curl_easy_strerror(code)));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient, std::string> HttpClient::create(std::chrono::seconds timeout) {
  util::curl_global_setup();
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return fail(std::string("the HTTP library could not start a session"));
  impl->timeout = timeout;
  return HttpClient(std::move(impl));
}

Result<HttpResponse, std::string> HttpClient::get(const std::string& url) {
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L);
  return impl_->perform(url, true);
}

Result<HttpResponse, std::string> HttpClient::post(const std::string& url, std::string_view content_type,
                                                  std::string_view body) {
  struct curl_slist* headers = nullptr;
  std::string header = fmt::format("Content-Type: {}", content_type);
  headers = curl_slist_append(headers, header.c_str());
  // No "Expect: 100-continue" round trip for a small body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(impl_->curl, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so body must last until perform returns. The size is given
  // because a string_view need not end in NUL.
  curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPHEADER, headers);
  auto result = impl_->perform(url, false);
  // Detached before the list is freed, or the next request, even a GET, would read freed memory.
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return result;
}

std::string status_text(long status) {
  std::string_view reason = util::http_reason_phrase(status);
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace vornelic::app
