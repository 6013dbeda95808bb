/*
 * An in-memory window system that stands in for the platform focus interface: tests add windows
 * with add() and set `active` and `unreachable`, and every query reads the map and the stacking
 * order under one mutex. While `unreachable` holds a message, active_window and foreground_window
 * fail with it, but the other queries still answer from the map. request_activation counts every
 * call, refused ones included, before it decides whether to change the active window.
 */
#pragma once
// In-memory window system for focus capture and activation; it words its failures in its own terms.
#include <map>
#include <mutex>
#include <string>

#include "platform/focus.h"

namespace quillmar::fakes {

class FakeFocusSystem : public platform::FocusSystem {
 public:
  struct Win {
    std::uint32_t pid = 0;
    std::optional<std::string> cls;
    bool visible = true;
    bool owned = false;
    bool accepts_activation = true;
  };

  Result<platform::WindowId> active_window() override {
    std::lock_guard lock(mu);
    if (unreachable) return Error{*unreachable};
    return active;
  }
  Result<platform::ForegroundWindow> foreground_window() override {
    std::lock_guard lock(mu);
    if (unreachable) return Error{*unreachable};
    // A zero `active` means no window is active; foreground_window needs an active window and a
    // nonzero pid for it.
    if (active == 0) return Error{"the fake desktop has no active window"};
    // An active id missing from the map counts as pid 0 and fails below; count() comes first so
    // operator[] does not insert it.
    const std::uint32_t pid = windows.count(active) ? windows[active].pid : 0;
    if (pid == 0) return Error{"fake window " + std::to_string(active) + " has no process"};
    return platform::ForegroundWindow{active, pid};
  }
  std::uint32_t window_pid(platform::WindowId w) override {
    std::lock_guard lock(mu);
    return windows.count(w) ? windows[w].pid : 0;
  }
  std::optional<std::string> window_class(platform::WindowId w) override {
    std::lock_guard lock(mu);
    return windows.count(w) ? windows[w].cls : std::nullopt;
  }
  std::vector<platform::WindowId> client_windows_top_first() override {
    std::lock_guard lock(mu);
    return stacking_top_first;
  }
  bool is_visible(platform::WindowId w) override {
    std::lock_guard lock(mu);
    return windows.count(w) && windows[w].visible;
  }
  bool has_owner(platform::WindowId w) override {
    std::lock_guard lock(mu);
    return windows.count(w) && windows[w].owned;
  }
  Result<void> request_activation(platform::WindowId w) override {
    std::lock_guard lock(mu);
    ++activation_requests;
    // An unknown window, or one with accepts_activation false, leaves `active` unchanged.
    if (!windows.count(w) || !windows[w].accepts_activation)
      return Error{"the fake desktop did not activate window " + std::to_string(w)};
    active = w;
    return {};
  }

  // Adds a window on top of the stack.
  void add(platform::WindowId id, Win win) {
    std::lock_guard lock(mu);
    windows[id] = std::move(win);
    // Newest first: adding ids 5 and then 9 gives a stack of {9, 5}.
    stacking_top_first.insert(stacking_top_first.begin(), id);
  }

  std::mutex mu;
  std::map<platform::WindowId, Win> windows;
  std::vector<platform::WindowId> stacking_top_first;
  platform::WindowId active = 0;
  std::optional<std::string> unreachable;
  int activation_requests = 0;
};

}  // namespace quillmar::fakes
