#pragma once
// Windows with web views, created from a window definition. Every method must be called on the main thread
// (use App::post_to_main / App::run_on_main from other threads).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/result.h"

namespace quillmar::app {

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // a page of the asset table, may carry a query ("index.html?view=dictate")
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;          // take the focus when shown
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool shadow = true;
  // A popup window (override-redirect on X11): the window manager leaves its position alone and it never takes
  // the focus. Used for the dictation pill.
  bool popup = false;
};

struct MonitorInfo {
  int x = 0, y = 0;           // top-left corner in logical pixels
  int width = 0, height = 0;  // logical pixels
  double scale_factor = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  // Asks the window to close: the request goes through the window-event handler like a click on the close button,
  // and the window is gone when this returns unless the handler held the close back.
  virtual void request_close() = 0;
  // Closes without asking the handler.
  virtual void destroy() = 0;

  virtual void set_position(int x, int y) = 0;  // logical pixels, outer position
  virtual void set_size(int width, int height) = 0;
  virtual std::pair<int, int> outer_position() const = 0;
  virtual std::pair<int, int> inner_size() const = 0;
  virtual void set_ignore_cursor_events(bool ignore) = 0;
  // The monitor the window is on, or nullopt when the window reports none.
  virtual std::optional<MonitorInfo> current_monitor() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  // The X11 window id of the toplevel (0 when not realised / not on X11).
  virtual std::uint64_t native_handle() const = 0;
  // Runs a script in the page (fire and forget).
  virtual void eval(const std::string& script) = 0;
  // Lets the window manager move the window with the pointer from where it is now (the page's drag strip).
  virtual Result<void> start_move_drag() { return Error{"no window to drag"}; }
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace quillmar::app
