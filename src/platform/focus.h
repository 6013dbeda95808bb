#pragma once
// The window-system seam for focus capture and activation: the active top-level window, the top-level client
// windows, their process ids, classes, visibility and owners, and the request to activate one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/result.h"

namespace quillmar::platform {

using WindowId = std::uint64_t;

class FocusSystem {
 public:
  virtual ~FocusSystem() = default;
  // The active top-level window; 0 when the desktop has none. An error text when the window system is unreachable.
  virtual Result<WindowId> active_window() = 0;
  // The process id the window announces; 0 when it announces none.
  virtual std::uint32_t window_pid(WindowId window) = 0;
  // The class part of the window's class hint.
  virtual std::optional<std::string> window_class(WindowId window) = 0;
  // Top-level client windows, topmost first.
  virtual std::vector<WindowId> client_windows_top_first() = 0;
  // Mapped, or minimised (iconic) but still managed.
  virtual bool is_visible(WindowId window) = 0;
  // Transient for another window.
  virtual bool has_owner(WindowId window) = 0;
  // Asks the window manager to activate the window and reports whether it became the active window.
  virtual bool request_activation(WindowId window) = 0;
};

}  // namespace quillmar::platform
