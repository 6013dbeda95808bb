#pragma once
// The toolkit's main thread for fake applications: a thread of its own that runs posted work in order, one task
// at a time. Stopping it refuses new work, runs what is still queued and joins the thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmar::fakes {

class MainThread {
 public:
  MainThread() : thread_([this] { loop(); }) {}
  ~MainThread() { stop(); }
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Queues fn; false once the thread is stopping.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (quit_) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
  }

  // Runs fn on the thread and waits for it (at once when called there). False when it was refused, or when
  // `stop` was raised before fn had run.
  bool run(std::function<void()> fn, const std::atomic<bool>* stop = nullptr) {
    if (is_current()) {
      fn();
      return true;
    }
    auto done = std::make_shared<bool>(false);
    if (!post([this, fn = std::move(fn), done] {
          fn();
          {
            std::lock_guard lock(mu_);
            *done = true;
          }
          cv_.notify_all();
        }))
      return false;
    std::unique_lock lock(mu_);
    // The caller's stop flag is nobody's to notify: look at it now and then.
    while (!*done) {
      if (stop && stop->load()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }

  bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Refuses new work, runs what is queued and joins; later calls do nothing.
  void stop() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the queue is ready
};

}  // namespace quillmar::fakes
