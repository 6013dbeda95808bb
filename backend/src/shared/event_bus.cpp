/*
 * Fans each published event out to every subscription's own queue. publish copies the subscriber
 * list under the bus lock, then pushes into each queue under that subscription's lock and wakes
 * its waiter. wait drains the whole queue in one go.
 */
#include "event_bus.h"

namespace qm {

namespace {
constexpr size_t kMaxQueuedEvents = 256;
}

std::vector<EventBus::Event> EventBus::Subscription::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, stop, timeout, [&] { return !queue_.empty(); });
  // Takes everything queued, even when the wait ended on timeout or stop with nothing queued, so
  // the result can be empty.
  std::vector<Event> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::shared_ptr<EventBus::Subscription> EventBus::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subs_.push_back(sub);
  return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mutex_);
  std::erase(subs_, sub);
}

void EventBus::publish(const std::string& name, const json& data) {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mutex_);
    // The copy lets publish push into queues without holding the bus lock, so subscribe and
    // unsubscribe never wait on it.
    subs = subs_;
  }
  for (auto& sub : subs) {
    {
      std::lock_guard lock(sub->mutex_);
      sub->queue_.push_back({name, data});
      while (sub->queue_.size() > kMaxQueuedEvents) sub->queue_.pop_front();
    }
    sub->cv_.notify_all();
  }
}

size_t EventBus::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

}  // namespace qm
