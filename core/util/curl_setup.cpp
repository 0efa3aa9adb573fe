/*
 * Sets libcurl up once per process and gives handles their options in layers, the fetch options
 * starting from the base ones.
 */
#include "core/util/curl_setup.h"

#include <mutex>

namespace vornelic::util {

void curl_global_setup() {
  static std::once_flag once;
  // Callers racing for the first use wait here until the one running curl_global_init has
  // finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void curl_set_base_options(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
}

void curl_set_fetch_options(CURL* curl, std::chrono::milliseconds connect) {
  curl_set_base_options(curl);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
}

}  // namespace vornelic::util
