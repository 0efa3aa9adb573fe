#include "app/shell/bridge_script.h"

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "app/version.h"

namespace vornelic::app::shell {
namespace {

// Replies arrive as JSON text {"ok": bool, "value"|"error": …}; a command
// whose reply is bytes answers {"ok": true, "bytes": <token>} and the page
// takes them, once, through the function our web process extension defines on
// our own pages: the call resolves with a Uint8Array of them. An error that is
// an object reaches the page as its compact JSON text. Channel objects in the
// arguments travel as "__CHANNEL__:<id>" strings.
constexpr const char* kScript = R"JS((function () {
  'use strict';
  if (window.__VORNELIC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornelic;
  const shellHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornelicShell;
  function replyBytes(token) {
    return new Promise((resolve, reject) => {
      const take = window.__vornelicReplyBytes;
      if (typeof take !== 'function') reject('the program cannot hand bytes to this page');
      else take(token, resolve, (why) => reject('the reply bytes could not be read: ' + why));
    });
  }
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  function encodeArg(value) {
    if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.__vornelic_channel === 'number') {
      return '__CHANNEL__:' + value.__vornelic_channel;
    }
    return value;
  }
  function invoke(cmd, args) {
    let payload = args === undefined || args === null ? {} : args;
    if (payload && typeof payload === 'object' && !Array.isArray(payload)) {
      const encoded = {};
      for (const key of Object.keys(payload)) encoded[key] = encodeArg(payload[key]);
      payload = encoded;
    }
    if (!handler) return Promise.reject('the program bridge is not available on this page');
    return handler.postMessage(JSON.stringify({ cmd: String(cmd), args: payload })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return typeof reply.bytes === 'string' ? replyBytes(reply.bytes) : reply.value;
      throw typeof reply.error === 'string' ? reply.error : JSON.stringify(reply.error);
    });
  }
  // Desktop functions that are not commands: answered by the shell itself.
  function shellCall(fn, options) {
    if (!shellHandler) return Promise.reject('the program bridge is not available on this page');
    return shellHandler.postMessage(JSON.stringify({ fn: fn, options: options === undefined ? null : options })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  const dialog = Object.freeze({ open: (options) => shellCall('dialog.open', options) });
  function pickFolder(title) {
    return dialog.open({ directory: true, title: title === undefined ? null : title });
  }
  function channel(onMessage) {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return { id: id, __vornelic_channel: id };
  }
  function unchannel(id) { channels.delete(id); }
  function deliver(id, message) {
    const target = channels.get(id);
    if (target) target(message);
  }
  function listen(event, handlerFn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handlerFn);
    return () => { const set = listeners.get(event); if (set) set.delete(handlerFn); };
  }
  function emit(event, payload) {
    const set = listeners.get(event);
    if (set) for (const fn of Array.from(set)) fn(payload);
  }
  function convertFileSrc(path, scheme) {
    return (scheme || 'asset') + '://localhost/' + encodeURIComponent(path);
  }
  Object.defineProperty(window, '__VORNELIC__', {
    value: Object.freeze({ invoke, channel, unchannel, deliver, listen, emit, convertFileSrc, dialog, pickFolder,
                           appVersion: '@VERSION@', homeDir: @HOME@, platform: 'linux' }),
    writable: false, configurable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script() {
  std::string script = kScript;
  auto at = script.find("@VERSION@");
  script.replace(at, 9, kAppVersion);
  // The page expands a leading "~/" in typed folders with it; null when unknown.
  auto home = home_dir();
  auto home_json = home ? nlohmann::json(home->string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        : std::string("null");
  at = script.find("@HOME@");
  script.replace(at, 6, home_json);
  return script;
}

}  // namespace vornelic::app::shell
