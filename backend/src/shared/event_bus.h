// Fan-out of named events to every open subscription (the speak stream, generation status streams).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

using json = nlohmann::json;

// Publishing never blocks on a slow reader: each subscription queues its frames and drops the oldest beyond a
// bound.
class EventBus {
 public:
  struct Event {
    std::string name;
    json data;
  };
  class Subscription {
   public:
    // Waits up to `timeout` for events, or until `stop` is asked; returns those queued (possibly none).
    std::vector<Event> wait(std::chrono::milliseconds timeout, std::stop_token stop = {});

   private:
    friend class EventBus;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Event> queue_;
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);
  void publish(const std::string& name, const json& data);
  size_t subscriber_count();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace qm
