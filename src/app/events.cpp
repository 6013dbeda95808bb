/*
 * Keeps shell-side listeners in a map keyed by increasing ids under one mutex; take gathers the
 * handlers of an event and drops once-listeners, and run_handlers calls them afterwards, outside
 * the lock.
 */
#include "app/events.h"

#include <cstdio>
#include <exception>

namespace quillmar::app {

ListenerId ListenerRegistry::add(std::string event, EventHandler handler, bool once) {
  std::lock_guard lock(mu_);
  // Pre-increment makes the first id 1, and the ordered map keeps handlers in the order they were
  // added.
  ListenerId id = ++next_;
  listeners_[id] = Listener{std::move(event), std::move(handler), once};
  return id;
}

void ListenerRegistry::remove(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

std::vector<EventHandler> ListenerRegistry::take(const std::string& event) {
  std::vector<EventHandler> handlers;
  std::lock_guard lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.event == event) {
      // The handler is copied, so it stays callable after a once-listener's entry is erased.
      handlers.push_back(it->second.handler);
      if (it->second.once) {
        it = listeners_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return handlers;
}

std::size_t ListenerRegistry::size() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

void run_handlers(const std::string& event, const std::vector<EventHandler>& handlers, const Json& payload) {
  for (const auto& h : handlers) {
    try {
      h(payload);
    } catch (const std::exception& e) {
      // Only std::exception is caught; any other thrown type leaves run_handlers and skips the
      // remaining handlers.
      std::fprintf(stderr, "event handler for %s failed: %s\n", event.c_str(), e.what());
    }
  }
}

}  // namespace quillmar::app
