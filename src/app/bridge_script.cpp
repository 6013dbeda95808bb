#include "app/bridge_script.h"

namespace quillmar::app {
namespace {

// Messages go to the shell as {key, text} with text the JSON of {cmd, args} (or {cmd, bytes: base64} for a
// binary payload); the shell answers every message once with {ok, value} or {ok: false, error}, and invoke
// rejects with the error value exactly as the shell wrote it. Events arrive through __event(name, payload),
// called by the shell only for names this page listens to.
//
// The message handler is visible to every frame of the page, foreign and sandboxed ones too; the key is what
// tells the shell a message comes from this script. It lives only in this closure: nothing on window holds it.
constexpr const char* kScriptHead = R"JS((function () {
  "use strict";
  if (window.__QUILLMAR_IPC__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.quillmar) return;
  var handler = window.webkit.messageHandlers.quillmar;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse;
  var key = ")JS";

constexpr const char* kScriptBody = R"JS(";

  function toBase64(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(out);
  }

  function send(message) {
    var text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ key: key, text: text }).then(function (answer) {
      var res = parse(answer);
      if (res.ok) return res.value;
      throw res.error;
    });
  }

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer) return send({ cmd: cmd, bytes: toBase64(new Uint8Array(args)) });
    if (ArrayBuffer.isView(args)) {
      return send({ cmd: cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
    }
    return send({ cmd: cmd, args: args === undefined || args === null ? {} : args });
  }

  var listeners = new Map();  // event name -> Map(id -> handler)

  function deliver(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var nextId = 1;
  function listen(event, fn) {
    if (typeof fn !== "function") return Promise.reject("listen needs a handler function");
    var id = nextId++;
    var handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Map()));
    handlers.set(id, fn);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      var removed = false;
      return function unlisten() {
        if (removed) return Promise.resolve();
        removed = true;
        var set = listeners.get(event);
        if (set) {
          set.delete(id);
          if (set.size === 0) listeners.delete(event);
        }
        return invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
      };
    }, function (err) {
      handlers.delete(id);
      throw err;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  var ipc = Object.freeze({ invoke: invoke, listen: listen, emit: emit, __event: deliver });
  Object.defineProperty(window, "__QUILLMAR_IPC__", { value: ipc, writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& key) { return kScriptHead + key + kScriptBody; }

}  // namespace quillmar::app
