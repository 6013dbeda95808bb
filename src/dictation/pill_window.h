#pragma once
// The dictation pill: a small transparent always-on-top popup showing the web interface's pill view, built once
// and then only shown (centred near the top of its monitor) and hidden (off every screen).
#include <atomic>
#include <utility>

#include "app/app.h"
#include "app/window.h"

namespace quillmar::dictation {

inline constexpr const char* kDictateLabel = "dictate";
inline constexpr int kHiddenX = -10000, kHiddenY = -10000;

app::WindowConfig dictate_window_config();

// Centred horizontally on the monitor, 4 % of its height below its top edge.
std::pair<int, int> pill_position(const app::MonitorInfo& monitor, int window_width, int window_height);

Result<app::WindowPtr> build_dictate_window(const app::AppHandle& app);
void ensure_dictate_window(const app::AppHandle& app);
void show_dictate_window(const app::AppHandle& app);
void hide_dictate_window(const app::AppHandle& app);

// The show steps on an existing window (monitor of the window, else the primary one; place; take the mouse
// again; show). Must run on the main thread.
void place_and_show(app::Window& window);

// Runs fn on the main thread (at once when already there) and waits; false when the wait was abandoned.
bool on_main(const app::AppHandle& app, const std::function<void()>& fn, const std::atomic<bool>* stop = nullptr);

}  // namespace quillmar::dictation
