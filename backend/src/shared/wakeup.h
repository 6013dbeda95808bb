// A wake-up call between threads that costs nothing while nobody calls: a thread sleeps in wait() (or polls fd()
// beside other descriptors) until another thread, or a signal handler, calls notify().
#pragma once

#include <chrono>
#include <optional>

namespace qm {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes the waiter, or the next wait() when nobody waits yet: a call is never lost. Safe in a signal handler.
  void notify() noexcept;
  // Sleeps until notify() or, when given, until `timeout` has passed; true when woken. Takes every call made so far.
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Readable after notify(), for poll() beside other descriptors; consume() then takes the calls.
  int fd() const { return fd_; }
  void consume() noexcept;

 private:
  int fd_;
};

}  // namespace qm
