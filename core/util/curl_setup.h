#pragma once
// The libcurl set-up every HTTP request of ours shares; each caller adds its own
// timeouts, callbacks and headers.
#include <curl/curl.h>

#include <chrono>

namespace vornelic::util {

inline constexpr const char* kUserAgent = "Vornelic/2026.12.0";

// libcurl's process-wide set-up, done once; call it before the first handle.
void curl_global_setup();

// No signals (requests run on worker threads) and http/https only.
void curl_set_base_options(CURL* curl);

// The base options for a fetch from a public server: our user agent, redirects
// followed within http/https (at most 10), and the connect timeout.
void curl_set_fetch_options(CURL* curl, std::chrono::milliseconds connect);

}  // namespace vornelic::util
