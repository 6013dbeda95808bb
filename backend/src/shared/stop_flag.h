// A flag that is set once, when the server begins to stop, and that wakes whoever sleeps on its token: waits that
// take a std::stop_token (std::condition_variable_any) end at once instead of looking at the flag now and then.
#pragma once

#include <atomic>
#include <stop_token>

namespace qm {

class StopFlag {
 public:
  // Only ever set: `flag = false` changes nothing.
  StopFlag& operator=(bool value) {
    if (value) set();
    return *this;
  }
  // Sets it and answers whether it was set before.
  bool exchange(bool value) {
    if (!value) return load();
    bool was = set_.exchange(true);
    source_.request_stop();
    return was;
  }
  bool load() const { return set_.load(); }
  operator bool() const { return load(); }  // NOLINT(google-explicit-constructor): reads like the atomic it was
  // Stopped once the flag is set.
  std::stop_token token() const { return source_.get_token(); }

 private:
  void set() {
    set_ = true;
    source_.request_stop();
  }
  std::atomic<bool> set_{false};
  std::stop_source source_;
};

}  // namespace qm
