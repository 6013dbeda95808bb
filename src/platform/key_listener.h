#pragma once
// The global keyboard listener seam: reports every key press and release anywhere on the desktop, never
// swallowing one. Keys are given as virtual-key numbers (see dictation/chords.h); the left and right modifiers are
// distinct. Each event carries a monotonic time stamp of the listener's own, identical for everything that one key
// event causes.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "app/result.h"

namespace quillmar::platform {

struct KeyStamp {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const KeyStamp&) const = default;
};

inline KeyStamp monotonic_stamp() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return KeyStamp{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

struct KeyEvent {
  std::uint16_t key = 0;  // 0 when the key has no virtual-key number
  bool down = false;
  KeyStamp stamp;
};

struct KeyListenerCallbacks {
  std::function<void(const KeyEvent&)> on_key;  // called on the listener's own thread
  std::function<void()> on_end;                 // the listener's thread ended (also after the listener is released)
};

// A running listener; releasing it stops listening and joins its thread.
class KeyListener {
 public:
  virtual ~KeyListener() = default;
};

using KeyListenerFactory = std::function<Result<std::unique_ptr<KeyListener>>(KeyListenerCallbacks)>;

}  // namespace quillmar::platform
