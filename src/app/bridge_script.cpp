/*
 * Builds the page-side bridge script as two raw JavaScript halves joined around per-view values.
 * The script turns each invoke, listen and emit call into a message posted to the quillmar handler
 * with the view's key, and parses the shell's JSON answer into a value or a rejection. Byte arrays
 * leave the JSON text: each becomes null plus a JSON pointer, carried as Base64 or, from 64 KiB on
 * the app's own scheme, uploaded first. While any message awaits uploads, send chains later ones
 * on lastPosted. Because settled runs on failure too, a failed upload still releases the queue.
 */
#include "app/bridge_script.h"

#include "app/bridge_uploads.h"

namespace quillmar::app {
namespace {

// Messages go to the shell as {key, text, bytes, paths}: text is the JSON of {cmd, args} (or {cmd, bytes} for a
// binary payload), with every Uint8Array or ArrayBuffer carried beside it as Base64 text, or, when large, posted
// in parts to the app's scheme first and named by the ids the shell answered (see encode). The shell
// answers every message once with {ok, value} or {ok: false, error}, and invoke rejects with the error value
// exactly as the shell wrote it. Events arrive through __event(name, payload), called by the shell only for
// names this page listens to.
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

// encode's replacer finds each value's JSON pointer from its holder. JSON.stringify calls it with
// `this` set to the object holding the value; the root's holder is not in `where`, so its path is
// "", and each object records its own path for its children. '~' is escaped before '/' so the "~1"
// made for a slash is not escaped again. upload splits an array into count = ceil(length /
// PART_SIZE) parts of size ceil(length / count). For example, 2,621,440 bytes gives parts of
// 873,814, 873,814 and 873,812 bytes, the same split BridgeUploads::place_part computes from the
// part header.
constexpr const char* kScriptBody = R"JS(";
  var fetchBody = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  // Only the app's own scheme takes posted bodies (a development server's origin sends everything inline).
  var canUpload = !!fetchBody && location.protocol === "quillmar:";
  var UPLOAD_MIN = 64 * 1024;
  // Arrays larger than this go as several bodies posted side by side: one large body is several times slower
  // through the web engine than the same bytes in parts at once.
  var PART_SIZE = 1024 * 1024;

  function isBytes(v) {
    return v instanceof Uint8Array || v instanceof ArrayBuffer;
  }

  function viewOf(v) {
    return v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  }

  // Base64 of the bytes: a page's typed array reaches the shell's message handler only as an object with a
  // property per element, so small arrays travel as text (a third larger, but one string instead of JSON numbers).
  function toBase64(view) {
    if (typeof view.toBase64 === "function") return view.toBase64();
    var parts = [];
    for (var i = 0; i < view.length; i += 0x8000) {
      parts.push(String.fromCharCode.apply(null, view.subarray(i, i + 0x8000)));
    }
    return btoa(parts.join(""));
  }

  function holdsBytes(v, depth) {
    if (isBytes(v)) return true;
    if (v === null || typeof v !== "object" || ArrayBuffer.isView(v) || depth > 100) return false;
    var items = Array.isArray(v) ? v : Object.keys(v).map(function (k) { return v[k]; });
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      if (item !== null && typeof item === "object" && holdsBytes(item, depth + 1)) return true;
    }
    return false;
  }

  // A large array as the bodies of POSTs on the app's scheme, each with the key: its entry in `bytes` becomes
  // {upload: [id]}. A string through the message path costs seconds for a few MB; request bodies do not. One
  // larger than a part goes as parts of equal size posted side by side, each naming its array (a tag of this
  // page), its index, the number of parts and the array's length: the shell reads each into its place, and
  // every part answers the array's id.
  function postPart(part, about) {
    var headers = {};
    headers[keyHeader] = key;
    if (about) headers[partHeader] = about;
    return fetchBody(uploadPath, { method: "POST", headers: headers, body: part, cache: "no-store" })
      .then(function (response) {
        return response.text().then(function (text) {
          if (!response.ok) throw text;
          return text;
        });
      }, function (e) {
        throw String(e);
      });
  }

  var arrays = 0;
  function upload(view) {
    var length = view.byteLength;
    if (length <= PART_SIZE) return postPart(view, null).then(function (id) { return { upload: [id] }; });
    var tag = "a" + (++arrays), count = Math.ceil(length / PART_SIZE), size = Math.ceil(length / count), parts = [];
    for (var i = 0; i < count; i++) {
      parts.push(postPart(view.subarray(i * size, Math.min((i + 1) * size, length)),
                          tag + " " + i + " " + count + " " + length));
    }
    return Promise.all(parts).then(function (ids) { return { upload: [ids[0]] }; });
  }

  // Byte arrays travel beside the JSON text (`bytes`): in the text they are null, and `paths` holds the JSON
  // pointer of each. A message without them is plain JSON text, as before. The result is a promise when a body
  // is being posted first.
  function encode(message) {
    if (!holdsBytes(message, 0)) return { key: key, text: stringify(message) };
    var bytes = [], paths = [], where = new Map(), posted = [];
    var text = stringify(message, function (name, value) {
      var base = where.get(this);
      var path = base === undefined ? "" : base + "/" + String(name).replace(/~/g, "~0").replace(/\//g, "~1");
      if (isBytes(value)) {
        var view = viewOf(value);
        if (canUpload && view.byteLength >= UPLOAD_MIN) {
          var at = bytes.length;
          bytes.push(null);
          posted.push(upload(view).then(function (ref) { bytes[at] = ref; }));
        } else {
          bytes.push(toBase64(view));
        }
        paths.push(path);
        return null;
      }
      if (value !== null && typeof value === "object") where.set(value, path);
      return value;
    });
    var encoded = { key: key, text: text, bytes: bytes, paths: paths };
    if (!posted.length) return encoded;
    return Promise.all(posted).then(function () { return encoded; });
  }

  // Messages reach the shell in the order they were sent: while one waits for its bodies, later ones queue
  // behind it. Without such a wait a message goes at once.
  var waiting = 0, lastPosted = Promise.resolve();
  function send(message) {
    var encoded;
    try {
      encoded = encode(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    var answered;
    if (waiting === 0 && typeof encoded.then !== "function") {
      answered = post(encoded);
    } else {
      waiting++;
      var sent = Promise.all([lastPosted, encoded]).then(function (ready) { return { answer: post(ready[1]) }; });
      var settled = function () { waiting--; };
      lastPosted = sent.then(settled, settled);
      answered = sent.then(function (s) { return s.answer; });
    }
    return answered.then(function (answer) {
      var res = parse(answer);
      if (res.ok) return res.value;
      throw res.error;
    });
  }

  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return send({ cmd: cmd, bytes: args instanceof ArrayBuffer ? args : new Uint8Array(args.buffer, args.byteOffset, args.byteLength) });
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

// Nothing spliced in is escaped. The key and the three constants land inside JavaScript
// double-quoted literals, so none of them may hold a quote, backslash or line break. The joined
// text reads `var key = "…", uploadPath = "…", keyHeader = "…", partHeader = "…";` followed by the
// rest of the script. This makes those four names visible to every function in the closure and to
// nothing on window.
std::string bridge_script(const std::string& key) {
  // The body's opening `";` closes partHeader's literal and the var statement. The path and both
  // header names come from app/bridge_uploads.h, so the script posts to exactly the names defined
  // there.
  return kScriptHead + key + "\", uploadPath = \"" + kBridgeUploadPath + "\", keyHeader = \"" + kBridgeKeyHeader +
         "\", partHeader = \"" + kBridgePartHeader + kScriptBody;
}

}  // namespace quillmar::app
