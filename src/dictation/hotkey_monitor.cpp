#include "dictation/hotkey_monitor.h"

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "audio/microphone_take.h"
#include "dictation/focus_capture.h"
#include "dictation/pill_window.h"
#include "platform/platform.h"

namespace quillmar::dictation {

HotkeyMonitor::~HotkeyMonitor() { stop_hotkey_dispatcher(*this); }

namespace {

// The chord's take begins the moment the chord matches, before anything else: whatever the user says as the keys
// go down is in it. A take already recording (a press during toggle-to-talk) goes on.
void begin_hotkey_take(const app::AppHandle& app) {
  auto microphone = app->state<microphone::MicrophoneState>();
  auto system = app->state<platform::Platform>();
  if (!microphone || !system || !system->audio) return;
  if (microphone::take_recording(*microphone, microphone::kHotkeyTake)) return;
  // A device that cannot be opened is reported to the page when it reads the take.
  (void)microphone::begin_take(*microphone, *system->audio, microphone::kHotkeyTake, microphone::kDictationSampleRate);
}

void end_hotkey_take(const app::AppHandle& app) {
  if (auto microphone = app->state<microphone::MicrophoneState>())
    microphone::end_take(*microphone, microphone::kHotkeyTake);
}

}  // namespace

void stop_hotkey_dispatcher(HotkeyMonitor& monitor) {
  if (!monitor.dispatcher_thread) return;
  DispatcherThread t = std::move(*monitor.dispatcher_thread);
  monitor.dispatcher_thread.reset();
  t.stop_flag->store(true);
  if (t.handle.joinable()) t.handle.join();
  // No chord is left to end a take that is recording: the microphone closes now.
  end_hotkey_take(monitor.app_handle);
}

void start_hotkey_monitor(HotkeyMonitor& monitor, ChordBindings bindings) {
  stop_hotkey_dispatcher(monitor);
  if (!bindings.has_any_key()) return;
  auto system = monitor.app_handle->state<platform::Platform>();
  if (!system) {
    std::cerr << "HotkeyMonitor: state not managed: " << platform::Platform::kDisplayName
              << ". Global chord detection is disabled." << std::endl;
    return;
  }
  auto matcher = ChordMatcher::build(chord_list(bindings), system->key_listener);
  if (!matcher) {
    std::cerr << "HotkeyMonitor: ChordMatcher build failed (" << matcher.message()
              << "). Global chord detection is disabled. On macOS, grant Input Monitoring in System Settings → "
                 "Privacy & Security → Input Monitoring and relaunch."
              << std::endl;
    return;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread handle;
  try {
    handle = std::thread(run_hotkey_dispatcher, monitor.app_handle, std::move(matcher).value(), flag);
  } catch (const std::system_error& e) {
    std::cerr << "spawn hotkey dispatcher thread: " << e.what() << std::endl;
    std::abort();
  }
  // The system keeps at most 15 characters of a thread's name.
  pthread_setname_np(handle.native_handle(), std::string(kDispatcherThreadName).substr(0, 15).c_str());
  monitor.dispatcher_thread = DispatcherThread{std::move(handle), std::move(flag)};
}

void run_hotkey_dispatcher(app::AppHandle app, std::unique_ptr<ChordMatcher> matcher,
                           std::shared_ptr<std::atomic<bool>> stop_flag) {
  try {
    while (!stop_flag->load()) {
      RecvStatus status{};
      auto event = matcher->events().recv_for(kDispatcherRecvTimeout, &status);
      if (event) {
        dispatch_chord_event(app, matcher->events(), *event, stop_flag.get());
        continue;
      }
      if (status == RecvStatus::Closed) break;
    }
  } catch (...) {
    // A failing dispatcher ends by itself; the next stop joins it and discards the failure.
  }
  matcher.reset();
}

void dispatch_chord_event(const app::AppHandle& app, Channel<ChordEvent>& events, ChordEvent event,
                          const std::atomic<bool>* stop) {
  for (;;) {
    if (event.kind == ChordEventKind::Pressed) {
      handle_dictate_action(app, DictateAction::Start, stop);
      return;
    }
    // A release may be half of a chord change caused by one key event: wait briefly for the matching press.
    auto next = events.recv_for(kRestartWindow);
    if (!next) {
      handle_dictate_action(app, DictateAction::Stop, stop);
      return;
    }
    if (next->kind == ChordEventKind::Pressed && next->stamp == event.stamp) {
      handle_dictate_action(app, DictateAction::Restart, stop);
      return;
    }
    handle_dictate_action(app, DictateAction::Stop, stop);
    event = *next;
  }
}

void handle_dictate_action(const app::AppHandle& app, DictateAction action, const std::atomic<bool>* stop) {
  if (action != DictateAction::Start) {
    // The microphone closes at the release, before the page hears of it.
    if (action == DictateAction::Stop) end_hotkey_take(app);
    if (!app->get_window(kDictateLabel)) return;
    (void)app->emit(action == DictateAction::Stop ? "dictate:stop" : "dictate:restart", nullptr);
    return;
  }
  auto window = app->get_window(kDictateLabel);
  // The pill, the only sign that the microphone is open, goes up on the event loop while the microphone opens
  // and the focus is read here (the pill never takes the focus); the work posted there owns what it uses.
  if (window) {
    if (app->on_main_thread()) place_and_show(*window);
    else app->post_to_main([window] { place_and_show(*window); });
    begin_hotkey_take(app);
  }
  auto system = app->state<platform::Platform>();
  auto focus =
      system ? capture_foreground_focus(*system)
             : Result<FocusSnapshot>(Error{std::string("state not managed: ") + platform::Platform::kDisplayName});
  if (!window) return;
  // The page hears of the take once the pill is up: the loop runs its work in order, so an empty call there
  // returns after the show. The wait gives up when the dispatcher is being stopped by that very loop.
  on_main(app, [] {}, stop);
  nlohmann::json payload = nlohmann::json::object();
  payload["focus"] = focus ? focus_snapshot_to_value(*focus) : nlohmann::json(nullptr);
  (void)app->emit("dictate:start", payload);
}

}  // namespace quillmar::dictation
