// The application's events: listeners in the shell and in the pages, and the commands pages use for them.
#include "app/core_app.h"

#include "app/plugins.h"
#include "app/wire_json.h"

namespace quillmar::app {

// Delivery is only posted here, so success means the event loop accepted the call, not that any
// handler ran; with no target every window with a page listener is reached.
Result<void> AppCore::emit(const std::string& event, const Json& payload) {
  return emit_impl(event, payload, std::nullopt);
}

// The label narrows only which windows get the page script; shell listeners registered with listen
// or once still run for every emit_to.
Result<void> AppCore::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  return emit_impl(event, payload, label);
}

ListenerId AppCore::listen(const std::string& event, EventHandler handler) {
  return listeners_.add(event, std::move(handler), false);
}

// The handler leaves the registry in the take of its first delivery, so a second emit of the same
// event does not reach it.
ListenerId AppCore::once(const std::string& event, EventHandler handler) {
  return listeners_.add(event, std::move(handler), true);
}

void AppCore::unlisten(ListenerId id) { listeners_.remove(id); }

Result<void> AppCore::emit_impl(const std::string& event, const Json& payload, std::optional<std::string> target) {
  // Holding a shared pointer keeps the application alive until the posted call runs; event,
  // payload and target are captured by value because the caller's references may be gone by then.
  auto self = shared_from_this();
  // post_to_main reports false when the loop can no longer take work, which becomes this error
  // instead of a silent drop.
  if (!post_to_main([self, event, payload, target] { self->deliver(event, payload, target); }))
    return Error{"the event loop is gone"};
  return {};
}

void AppCore::deliver(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
  // Shell handlers run before any page sees the event; take returns a snapshot, so a handler that
  // adds or removes listeners changes only later deliveries.
  run_handlers(event, listeners_.take(event), payload);
  std::string script;
  std::vector<std::shared_ptr<PageWindow>> targets;
  {
    // Windows are copied under the lock so that eval runs without holding windows_mu_.
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (!target || label == *target) targets.push_back(w);
  }
  for (auto& w : targets) {
    // A page gets the script only while its listen count for this event is in page_listeners,
    // which skips evaluating in pages that would ignore it.
    if (!w->page_listeners().count(event)) continue;
    // The script is built once, on the first listening window, and reused; if no window listens,
    // no JSON is encoded.
    if (script.empty())
      script = "window.__QUILLMAR_IPC__&&window.__QUILLMAR_IPC__.__event(" + wire_json(Json(event)) + "," +
               wire_json(payload) + ")";
    w->eval(script);
  }
}

Plugin AppCore::event_plugin() {
  // The plug-in lives in this application's router and its commands run on the main thread: `this` outlives
  // them (and the plug-in may be made before any shared pointer owns the application).
  AppCore* self = this;
  Plugin p{"event", {}, Json()};
  // The page window is looked up by the calling window's label; when none is found, listen and
  // unlisten skip the count but still answer.
  auto window_of = [self](const CommandContext& c) { return self->page_window(c.window_label()); };
  auto event_of = [](const CommandContext& c) -> std::optional<std::string> {
    auto event = c.field<std::string>("event");
    return event ? std::optional<std::string>(*event) : std::nullopt;
  };
  p.commands.add({"listen", CommandKind::Sync, [window_of, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"listen needs an event name"};
                    // Counts rather than flags, so two page listeners on one event need two
                    // unlistens before the window stops receiving it.
                    if (auto w = window_of(c)) w->page_listeners()[*event]++;
                    return c.field<Json>("handler");
                  }});
  p.commands.add({"unlisten", CommandKind::Sync, [window_of, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"unlisten needs an event name"};
                    if (auto w = window_of(c)) {
                      auto& map = w->page_listeners();
                      auto it = map.find(*event);
                      // The entry goes when its count reaches zero or below; an unlisten for an
                      // event never counted does nothing.
                      if (it != map.end() && --it->second <= 0) map.erase(it);
                    }
                    return Json(nullptr);
                  }});
  p.commands.add({"emit", CommandKind::Sync, [self, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"emit needs an event name"};
                    auto payload = c.field<Json>("payload");
                    // Runs synchronously on the main thread, without posting; a missing payload is
                    // delivered as a null Json.
                    self->deliver(*event, payload ? *payload : Json(), std::nullopt);
                    return Json(nullptr);
                  }});
  p.commands.add({"emit_to", CommandKind::Sync, [self, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"emit_to needs an event name"};
                    auto given = c.field<Json>("target");
                    Json target = given ? *given : Json();
                    std::optional<std::string> label;
                    // The target may be a label string or an object with a string "label";
                    // anything else, such as {"label": 3}, leaves label empty and reaches every
                    // window.
                    if (target.is_string()) label = target.get<std::string>();
                    else if (target.is_object() && target.value("label", Json()).is_string())
                      label = target["label"].get<std::string>();
                    auto payload = c.field<Json>("payload");
                    self->deliver(*event, payload ? *payload : Json(), label);
                    return Json(nullptr);
                  }});
  return p;
}

}  // namespace quillmar::app
