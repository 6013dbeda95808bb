#include "dictation/dictation_setup.h"

#include "dictation/hotkey_monitor.h"
#include "dictation/pill_window.h"

namespace quillmar::dictation {

void register_hotkey_state(const app::AppHandle& app) { app->states().manage(std::make_shared<HotkeyState>()); }

void subscribe_dictate_window_events(const app::AppHandle& app) {
  app->listen("dictate:hide", [app](const app::Json&) { hide_dictate_window(app); });
  app->listen("dictate:show", [app](const app::Json&) { show_dictate_window(app); });
}

}  // namespace quillmar::dictation
