#pragma once
// A value behind its own lock. The lock is held only while the value is read or replaced, never across a call
// into other code, so two Locked fields are never held at once.
#include <mutex>
#include <optional>
#include <utility>

namespace quillmar {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Replaces the value and answers the old one.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  // For optional values: answers the value and leaves the field empty.
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }
  // Runs fn with the value under the lock; keep fn short.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace quillmar
