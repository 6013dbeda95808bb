// The pages' bridge to the shell: who may use it, how messages reach the command router, and how answers go back.
#include "app/core_app.h"

#include "app/bridge_script.h"
#include "app/capability.h"
#include "app/plugins.h"
#include "app/wire_json.h"

namespace quillmar::app {

bool same_key(const std::string& expected, const std::optional<std::string>& given) {
  if (!given || given->size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (*given)[i]);
  return diff == 0;
}

std::string answer_envelope(bool ok, const Json& value) {
  Json envelope = {{"ok", ok}};
  envelope[ok ? "value" : "error"] = value;
  return wire_json(envelope);
}

Result<void> AppCore::register_plugin(const Plugin& plugin) {
  if (router_.plugins.count(plugin.name)) return Error{"plugin " + plugin.name + " is already registered"};
  router_.plugins[plugin.name] = plugin;
  return {};
}

std::shared_ptr<Reply> AppCore::page_reply(std::function<void(const std::string& envelope)> finish) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  return std::make_shared<Reply>([weak, finish = std::move(finish)](bool ok, const Json& v) {
    auto self = weak.lock();
    if (!self) return;
    if (self->on_main_thread()) finish(answer_envelope(ok, v));
    else self->post_to_main([finish, ok, v] { finish(answer_envelope(ok, v)); });
  });
}

std::optional<std::string> AppCore::bridge_refusal(const PageWindow& window, const std::optional<std::string>& key,
                                                   const std::string& page_url) const {
  // Every frame of the page can post to the handler; only the app's own bridge script holds the view's key.
  if (!same_key(window.bridge_key(), key)) return std::string(kBridgeKeyRefusal);
  if (!bridge_origin_allowed(page_url, context_.dev_url)) return "Origin " + url_origin(page_url) + " may not use the bridge";
  return std::nullopt;
}

std::string AppCore::keep_upload(const std::string& window_label, std::vector<std::uint8_t> bytes) {
  return uploads_.put(window_label, std::move(bytes));
}

void AppCore::page_committed(PageWindow& window) {
  window.page_listeners().clear();
  uploads_.drop_window(window.label());
}

void AppCore::receive_message(Invocation inv, std::string text, std::optional<std::vector<RawBytes>> raw) {
  for (std::size_t i = 0; raw && i < raw->size(); ++i) {
    auto& r = (*raw)[i];
    if (r.upload.empty()) continue;
    r.bytes = uploads_.take_parts(inv.window_label, r.upload);
    if (!r.bytes) raw.reset();  // a part never posted, posted by another window, already used, or named twice
  }
  if (!raw) {
    inv.reply->reject("malformed bridge message");
    return;
  }
  // A large message (a recording sent as a list of byte values runs to tens of MB of JSON) would hold the
  // event loop for seconds: it is parsed on the runtime. Messages stay in order: while one is being parsed
  // there, later ones queue behind it.
  std::size_t size = text.size();
  for (const auto& r : *raw) size += r.base64.size();
  if (size < kInlineParseLimit && pending_decodes_ == 0) {
    route_decoded(std::move(inv), decode_bridge_message(text, std::move(*raw)));
    return;
  }
  ++pending_decodes_;
  auto self = shared_from_this();
  asio::post(decode_strand_, [self, inv = std::move(inv), text = std::move(text), raw = std::move(*raw)]() mutable {
    auto decoded = std::make_shared<BridgeMessage>(decode_bridge_message(text, std::move(raw)));
    // The text (tens of MB for a recording) is not needed once parsed: its memory goes back before the result
    // is handed on (clear() would keep it).
    std::string().swap(text);
    self->post_to_main([self, inv = std::move(inv), decoded]() mutable {
      --self->pending_decodes_;
      self->route_decoded(std::move(inv), std::move(*decoded));
    });
  });
}

void AppCore::route_decoded(Invocation inv, BridgeMessage decoded) {
  if (!decoded.ok) {
    inv.reply->reject("malformed bridge message");
    return;
  }
  inv.command = std::move(decoded.command);
  inv.args = std::move(decoded.args);
  inv.bytes_payload = decoded.bytes_payload;
  route_invocation(shared_from_this(), router_, std::move(inv));
}

}  // namespace quillmar::app
