#pragma once
// Shell-side event listeners: handlers by event name, once-listeners dropped as they are taken. One registry for
// every application (the toolkit backend and the test applications), so delivery works the same everywhere.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"

namespace quillmar::app {

class ListenerRegistry {
 public:
  ListenerId add(std::string event, EventHandler handler, bool once);
  void remove(ListenerId id);
  // The handlers of `event` in the order they were added; once-listeners leave the registry here, so each runs
  // for one event only.
  std::vector<EventHandler> take(const std::string& event);
  std::size_t size() const;

 private:
  struct Listener {
    std::string event;
    EventHandler handler;
    bool once = false;
  };
  mutable std::mutex mu_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_ = 0;
};

// Runs the handlers with the payload in order; one that throws is reported and the rest still run.
void run_handlers(const std::string& event, const std::vector<EventHandler>& handlers, const Json& payload);

}  // namespace quillmar::app
