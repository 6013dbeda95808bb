#include "shell/setup.h"

#include "app/context.h"
#include "app/plugins.h"
#include "dictation/dictation_setup.h"
#include "dictation/kept_takes.h"
#include "dictation/pill_window.h"
#include "dictation/speak_monitor.h"
#include "updater/plugin.h"
#include "updater/relaunch.h"

namespace quillmar::shell {

Result<void> setup_app(const app::AppHandle& app) {
  // 1. The updater, configured from the application context (endpoints and signature key).
  auto updater = updater::updater_plugin(app);
  if (!updater) return updater.error();
  if (auto r = app->register_plugin(updater.value()); !r) return r.error();

  // 2. Process exit and restart for the pages (used after an update has been installed).
  if (auto r = app->register_plugin(app::process_plugin()); !r) return r.error();

  // 3.-5. HotkeyState (no monitor) and the `dictate:hide` / `dictate:show` subscriptions.
  dictation::register_hotkey_state(app);
  dictation::subscribe_dictate_window_events(app);

  // 6.-7. The pill window ahead of use, and the speak monitor.
  dictation::ensure_dictate_window(app);
  dictation::start_speak_monitor(app);

  // Room for the takes the pages hold until the backend stores them, made before the disk can fill.
  kept_takes::reserve_room(app);

  // 8. Clearing the window class icons has no counterpart on X11: a window there carries its own icon and no
  // class-wide one exists, so there is nothing to clear.

  // Started by an update: the old version waits for this before it lets its folder go.
  updater::report_started();
  return {};
}

}  // namespace quillmar::shell
