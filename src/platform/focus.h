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

// The window that has the focus, and the process it announces.
struct ForegroundWindow {
  WindowId window = 0;
  std::uint32_t pid = 0;
};

// Failures come back in the window system's own words: the logic passes them on as they are.
class FocusSystem {
 public:
  virtual ~FocusSystem() = default;
  // The active top-level window; 0 when the desktop has none. An error text when the window system is unreachable.
  virtual Result<WindowId> active_window() = 0;
  // The active top-level window and its process, for focus capture: an error when the window system is
  // unreachable, the desktop has no active window, or the window announces no process.
  virtual Result<ForegroundWindow> foreground_window() = 0;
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
  // Asks the window manager to activate the window; an error when it did not become the active window.
  virtual Result<void> request_activation(WindowId window) = 0;
};

}  // namespace quillmar::platform
