#pragma once
// An unbounded multi-producer channel. recv blocks until a message arrives or every sender is gone / the channel
// is closed; recv_for gives up after a time-out. Used for the sidecar output and the hotkey dispatcher.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace quillmar {

enum class RecvStatus { Message, Timeout, Closed };

template <class T>
class Channel {
 public:
  // Answers false when the channel is closed (the message is dropped).
  bool send(T message) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until a message arrives; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // Waits at most `timeout`; `status` tells a time-out from a closed channel.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
    std::unique_lock lock(mu_);
    bool ready = cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (!ready) {
      if (status) *status = RecvStatus::Timeout;
      return std::nullopt;
    }
    auto m = pop_locked();
    if (status) *status = m ? RecvStatus::Message : RecvStatus::Closed;
    return m;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace quillmar
