#pragma once
// In-memory window system for focus capture and activation.
#include <map>
#include <mutex>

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
  bool request_activation(platform::WindowId w) override {
    std::lock_guard lock(mu);
    ++activation_requests;
    if (!windows.count(w) || !windows[w].accepts_activation) return false;
    active = w;
    return true;
  }

  // Adds a window on top of the stack.
  void add(platform::WindowId id, Win win) {
    std::lock_guard lock(mu);
    windows[id] = std::move(win);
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
