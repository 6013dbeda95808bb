#include "dictation/dictation_setup.h"

#include "audio/microphone_take.h"
#include "dictation/hotkey_monitor.h"
#include "dictation/pill_window.h"

namespace quillmar::dictation {

void register_hotkey_state(const app::AppHandle& app) { app->states().manage(std::make_shared<HotkeyState>()); }

void subscribe_dictate_window_events(const app::AppHandle& app) {
  app->listen("dictate:hide", [app](const app::Json&) {
    // The pill is the only sign that the chord's microphone is open: a hide the page sent as the previous take
    // ended, arriving after the next press showed the pill, must not take it away.
    if (auto microphone = app->state<microphone::MicrophoneState>();
        microphone && microphone::take_recording(*microphone, microphone::kHotkeyTake))
      return;
    hide_dictate_window(app);
  });
  app->listen("dictate:show", [app](const app::Json&) { show_dictate_window(app); });
}

}  // namespace quillmar::dictation
