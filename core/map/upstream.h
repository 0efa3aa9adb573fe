#pragma once
// The map's request to the upstream tile server: one GET that asks for gzip and
// hands the body over as received (no content decoding by the client).
#include <chrono>
#include <cstddef>
#include <string>

#include "core/util/result.h"

namespace vornelic::map {

struct UpstreamLimits {
  std::chrono::milliseconds connect{5'000};   // establishing the connection
  std::chrono::milliseconds request{20'000};  // the whole exchange
  std::size_t max_body = 0;                   // a longer body is abandoned
};

struct UpstreamAnswer {
  long status = 0;
  bool gzip = false;  // Content-Encoding was "gzip" (any ASCII case)
  std::string body;
};

enum class UpstreamFailure {
  no_answer,     // name, connection, TLS, the time limit before an answer, a bad URL
  body_failed,   // the answer started but its body did not arrive whole
  body_too_long  // the body passed max_body
};

struct UpstreamError {
  UpstreamFailure kind = UpstreamFailure::no_answer;
  std::string text;
};

// Blocks for at most limits.request. A status outside 200..299 is an answer,
// not an error: its body is not kept.
[[nodiscard]] Result<UpstreamAnswer, UpstreamError> fetch_upstream(const std::string& url,
                                                                   const UpstreamLimits& limits);

}  // namespace vornelic::map
