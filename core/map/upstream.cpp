/*
 * Performs one blocking GET through libcurl and sorts the outcome into an answer or one of three
 * failures. fetch_upstream points both libcurl callbacks at one Transfer on its stack: on_header
 * records the encoding, on_body collects the bytes of a 2xx answer up to the limit. When the
 * transfer ends, what they left there decides, together with the curl code, what the caller gets.
 */
#include "core/map/upstream.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "core/util/curl_setup.h"

namespace vornelic::map {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const UpstreamLimits* limits = nullptr;
  UpstreamAnswer answer;
  // Set by on_body before it aborts, since the curl code alone would only tell of a write error.
  bool too_long = false;
  bool any_header = false;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The last Content-Encoding line of the final header block decides; trim also drops the line
// ending that libcurl leaves in place. A list such as "gzip, br" does not count as gzip.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->any_header = true;
  // A new status line (after a redirect or a 100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) t->answer.gzip = false;
  auto colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-encoding"))
    t->answer.gzip = iequals(trim(line.substr(colon + 1)), "gzip");
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return size * count;  // an error page is not kept
  // A body of exactly max_body bytes passes. With the default limit of 0, the first byte of a 2xx
  // body is already too much.
  if (t->answer.body.size() + size * count > t->limits->max_body) {
    t->too_long = true;
    return 0;  // aborts the transfer
  }
  t->answer.body.append(data, size * count);
  return size * count;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

Result<UpstreamAnswer, UpstreamError> fetch_upstream(const std::string& url, const UpstreamLimits& limits) {
  util::curl_global_setup();
  CurlHandle handle;
  if (!handle.curl) return fail(UpstreamError{UpstreamFailure::no_answer, "the HTTP library could not start a session"});
  Transfer t;
  t.curl = handle.curl;
  t.limits = &limits;
  CURL* c = handle.curl;
  // Sent as a plain header because CURLOPT_ACCEPT_ENCODING would make libcurl unpack the body
  // itself. libcurl keeps only a pointer to the list, so the handle owns it until the transfer is
  // over.
  handle.headers = curl_slist_append(handle.headers, "Accept-Encoding: gzip");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);
  util::curl_set_fetch_options(c, limits.connect);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
  // Tested before the curl code: the abort in on_body also ends the transfer with an error, which
  // would otherwise be reported as body_failed.
  if (t.too_long)
    return fail(UpstreamError{UpstreamFailure::body_too_long,
                              fmt::format("the answer is longer than {} bytes", limits.max_body)});
  if (code != CURLE_OK) {
    std::string text = message[0] ? message : curl_easy_strerror(code);
    // Once a status line came back the server answered; what failed is its body.
    bool answered = t.answer.status != 0 && t.any_header;
    // A 404 whose body breaks off is still returned as a 404, with an empty body.
    if (answered && (t.answer.status < 200 || t.answer.status > 299)) {
      t.answer.body.clear();
      return t.answer;
    }
    return fail(UpstreamError{answered ? UpstreamFailure::body_failed : UpstreamFailure::no_answer, std::move(text)});
  }
  if (t.answer.status < 200 || t.answer.status > 299) t.answer.body.clear();
  return t.answer;
}

}  // namespace vornelic::map
