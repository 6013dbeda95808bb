#pragma once
// What the setup hook does for dictation, one function per step, in the hook's order.
#include "app/app.h"

namespace quillmar::dictation {

// Registers an empty HotkeyState; one already registered stays.
void register_hotkey_state(const app::AppHandle& app);
// dictate:hide, then dictate:show; the payload is ignored.
void subscribe_dictate_window_events(const app::AppHandle& app);
// ensure_dictate_window (pill_window.h) and start_speak_monitor (speak_monitor.h) are the remaining steps.

}  // namespace quillmar::dictation
