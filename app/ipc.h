#pragma once
// What crosses the bridge between a web view and the command bodies: the call,
// its payload, channels back to the calling page and the one reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::app {

using Json = json::Value;

// The call's arguments: normally a JSON object of camelCase members; a page may
// also send raw bytes.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// One web view as the bodies see it: where channel messages go.
class WebViewPort {
 public:
  virtual ~WebViewPort() = default;
  virtual std::string_view label() const = 0;
  // Queues the message for the page; order of calls is the order of delivery.
  [[nodiscard]] virtual Result<void, std::string> deliver(std::uint32_t channel_id, const Json& message) = 0;
};

// A channel bound to the web view that made the call.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint32_t id, std::shared_ptr<WebViewPort> view) : id_(id), view_(std::move(view)) {}
  std::uint32_t id() const { return id_; }
  const std::shared_ptr<WebViewPort>& view() const { return view_; }
  [[nodiscard]] Result<void, std::string> send(const Json& message) const {
    if (!view_) return fail(std::string("the channel has no web view"));
    return view_->deliver(id_, message);
  }

 private:
  std::uint32_t id_ = 0;
  std::shared_ptr<WebViewPort> view_;
};

// The one reply of a handled call: a JSON value, or an error value (a string,
// or for a few commands an object) that rejects the page's pending call.
struct Reply {
  bool ok = true;
  Json value;
};

using Responder = std::function<void(Reply)>;

struct Invocation {
  std::string command;
  Payload payload = Json::object();
  std::shared_ptr<WebViewPort> view;
  Responder respond;
};

// A body's outcome: the reply value, or the error value.
using CommandResult = Result<Json, Json>;

inline Json text_error(std::string text) { return Json(std::move(text)); }

}  // namespace vornelic::app
