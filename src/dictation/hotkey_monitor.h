#pragma once
// The global dictation chords: a chord matcher on the keyboard listener, and the dispatcher thread that turns its
// events into dictate:start / dictate:stop / dictate:restart. At most one monitor exists, inside HotkeyState.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/channel.h"
#include "app/result.h"
#include "dictation/chord_matcher.h"
#include "dictation/chords.h"

namespace quillmar::dictation {

inline constexpr const char* kDispatcherThreadName = "quillmar-hotkey-dispatcher";
inline constexpr std::chrono::milliseconds kDispatcherRecvTimeout{100};
inline constexpr std::chrono::milliseconds kRestartWindow{5};

enum class DictateAction : std::uint8_t { Start = 0, Stop = 1, Restart = 2 };

struct DispatcherThread {
  std::thread handle;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

struct HotkeyMonitor {
  explicit HotkeyMonitor(app::AppHandle app) : app_handle(std::move(app)) {}
  HotkeyMonitor(const HotkeyMonitor&) = delete;
  HotkeyMonitor& operator=(const HotkeyMonitor&) = delete;
  ~HotkeyMonitor();

  app::AppHandle app_handle;
  std::optional<DispatcherThread> dispatcher_thread;
};

struct HotkeyState {
  static constexpr const char* kDisplayName = "HotkeyState";
  std::mutex mu;
  bool poisoned = false;  // a holder of the lock failed
  std::optional<HotkeyMonitor> monitor;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Runs fn(state.monitor) under the lock. A lock whose earlier holder failed answers the poisoned-lock text; a
// holder that fails (throws) poisons it and the failure goes on to the caller.
template <class F>
Result<void> with_hotkey_state(HotkeyState& state, F&& fn) {
  std::lock_guard lock(state.mu);
  if (state.poisoned) return Error{kPoisonedLockText};
  try {
    fn(state.monitor);
  } catch (...) {
    state.poisoned = true;
    throw;
  }
  return {};
}

void start_hotkey_monitor(HotkeyMonitor& monitor, ChordBindings bindings);
void stop_hotkey_dispatcher(HotkeyMonitor& monitor);
void run_hotkey_dispatcher(app::AppHandle app, std::unique_ptr<ChordMatcher> matcher,
                           std::shared_ptr<std::atomic<bool>> stop_flag);
void dispatch_chord_event(const app::AppHandle& app, Channel<ChordEvent>& events, ChordEvent event,
                          const std::atomic<bool>* stop = nullptr);
void handle_dictate_action(const app::AppHandle& app, DictateAction action, const std::atomic<bool>* stop = nullptr);

}  // namespace quillmar::dictation
