/*
 * Builds, places, shows and hides the dictation pill window, which is found again by its label.
 * Every window call runs on the main thread through on_main, which waits for the call to finish.
 * ensure_dictate_window and show_dictate_window build the window only when no window with that
 * label exists. Both building and showing place the window with pill_position on its monitor.
 */
#include "dictation/pill_window.h"

#include <cmath>
#include <cstdint>
#include <iostream>

namespace quillmar::dictation {

// The window starts hidden and unfocusable, and show_dictate_window is what makes it visible. The
// label is the key get_window finds it by.
app::WindowConfig dictate_window_config() {
  app::WindowConfig c;
  c.label = kDictateLabel;
  c.url = "index.html?view=dictate";
  c.title = "Quillmar Dictate";
  c.width = 420;
  c.height = 64;
  c.resizable = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.shadow = false;
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  c.popup = true;  // keeps its exact position and never takes the focus
  return c;
}

std::pair<int, int> pill_position(const app::MonitorInfo& m, int window_width, int window_height) {
  (void)window_height;
  // The arithmetic runs on unsigned values so that sums and differences wrap instead of
  // overflowing a signed int. A 1920-wide monitor and a 420-wide window give diff 1500 and half
  // 750.
  auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.width) - static_cast<std::uint32_t>(window_width));
  std::int32_t half = diff / 2;  // toward zero
  // A 1080-high monitor gives 43.2, which is truncated to 43, so y is the monitor's top plus 43.
  // The clamp keeps the later int32 conversion in range.
  double off = std::trunc(static_cast<double>(m.height) * 0.04);
  if (off > 2147483647.0) off = 2147483647.0;
  if (off < -2147483648.0) off = -2147483648.0;
  auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.x) + static_cast<std::uint32_t>(half));
  auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.y) +
                                     static_cast<std::uint32_t>(static_cast<std::int32_t>(off)));
  return {x, y};
}

bool on_main(const app::AppHandle& app, const std::function<void()>& fn, const std::atomic<bool>* stop) {
  if (app->on_main_thread()) {
    fn();
    return true;
  }
  return app->run_on_main(fn, stop);
}

Result<app::WindowPtr> build_dictate_window(const app::AppHandle& app) {
  // out keeps this error when on_main gives up before the lambda runs, because the lambda writes
  // out by reference.
  Result<app::WindowPtr> out = Error{"the event loop is gone"};
  on_main(app, [&] {
    auto built = app->build_window(dictate_window_config());
    if (!built) {
      out = built.error();
      return;
    }
    auto window = *built;
    // A new window is placed on its own monitor only; without one it stays where the window system put it.
    if (auto monitor = window->current_monitor()) {
      auto [w, h] = window->inner_size();
      auto [x, y] = pill_position(*monitor, w, h);
      window->set_position(x, y);
    }
    out = window;
  });
  return out;
}

void ensure_dictate_window(const app::AppHandle& app) {
  if (app->get_window(kDictateLabel)) return;
  auto built = build_dictate_window(app);
  if (!built) std::cerr << "ensure_dictate_window: failed to build pill: " << built.message() << std::endl;
}

void place_and_show(app::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor) monitor = window.primary_monitor();
  if (monitor) {
    auto [w, h] = window.inner_size();
    auto [x, y] = pill_position(*monitor, w, h);
    window.set_position(x, y);
  }
  // This undoes the cursor pass-through that hide_dictate_window sets, so the shown pill takes
  // mouse input again.
  window.set_ignore_cursor_events(false);
  window.show();
}

void show_dictate_window(const app::AppHandle& app) {
  auto window = app->get_window(kDictateLabel);
  if (!window) {
    auto built = build_dictate_window(app);
    if (!built) {
      std::cerr << "show_dictate_window: failed to build pill window: " << built.message() << std::endl;
      return;
    }
    window = *built;
  }
  on_main(app, [&] { place_and_show(*window); });
}

void hide_dictate_window(const app::AppHandle& app) {
  auto window = app->get_window(kDictateLabel);
  if (!window) return;
  on_main(app, [&] {
    // The hidden pill lets the mouse through and is moved to kHiddenX, kHiddenY before hiding.
    // Nothing happens when no window with the label exists.
    window->set_ignore_cursor_events(true);
    window->set_position(kHiddenX, kHiddenY);
    window->hide();
  });
}

}  // namespace quillmar::dictation
