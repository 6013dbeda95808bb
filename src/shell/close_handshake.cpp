#include "shell/close_handshake.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "app/channel.h"
#include "audio/microphone_take.h"

namespace quillmar::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A page's answer, with what it said.
struct Ack {
  app::Json payload;
};

Clock::duration left_until(Clock::time_point deadline) {
  return std::max(Clock::duration::zero(), deadline - Clock::now());
}

// The close request is carried out on the main thread and has passed the handler (with the flag still set) by
// the time run_on_main returns; only then is the flag cleared.
void close_window(const app::AppHandle& app, const app::WindowPtr& window, const CloseFlag& close) {
  app->run_on_main([&] { window->request_close(); });
  close->step.store(CloseState::Idle);
  close->allowed.store(false);
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Waits for a page's answer until `until`; the listener goes either way. Answers what the page said, or nothing
// when no answer came in time.
std::optional<app::Json> await_answer(const app::AppHandle& app, const std::shared_ptr<Channel<Ack>>& answers,
                                      app::ListenerId listener, Clock::time_point until) {
  RecvStatus status = RecvStatus::Timeout;
  auto answer = answers->recv_for(left_until(until), &status);
  app->unlisten(listener);
  answers->close();
  if (!answer) return std::nullopt;
  return std::move(answer->payload);
}

// What the close did with the dictation take, for the log: what the pill's page answered became of it, or, when it
// did not answer in time, what the shell knows of the chord's take itself.
std::string keep_line(const std::optional<app::Json>& answer, microphone::TakeStage stage) {
  using microphone::TakeStage;
  if (answer) {
    const auto* take = answer->is_object() && answer->contains("take") && (*answer)["take"].is_string()
                           ? (*answer)["take"].get_ptr<const std::string*>()
                           : nullptr;
    if (!take) return "Dictation take kept, closing";
    if (*take == "none") return "Dictation take: none under way, closing";
    if (*take == "stored") return "Dictation take stored, closing";
    if (*take == "held") return "Dictation take kept until the server can store it, closing";
    if (*take == "held-in-memory") return "Dictation take held only in memory, where nothing could be written: closing loses it";
    if (*take == "refused") return "Dictation take refused by the server, closing";
    if (*take == "too-short") return "Dictation take too short to keep, closing";
    return "Dictation take kept (" + *take + "), closing";
  }
  switch (stage) {
    case TakeStage::None:
      return "Dictation take: none was made, closing";
    case TakeStage::Read:
      return "Dictation take had ended and was read by the pill's page, which did not answer in time; closing anyway";
    case TakeStage::Recording:
    case TakeStage::Unread:
      break;
  }
  return "Dictation take not kept in time, closing anyway";
}

// Where the chord's take stands in the shell (a shell without the microphone state has none to tell).
microphone::TakeStage hotkey_stage(const app::AppHandle& app) {
  auto state = app->state<microphone::MicrophoneState>();
  return state ? microphone::take_stage(*state, microphone::kHotkeyTake) : microphone::TakeStage::Unread;
}

// Runs on a blocking task: waits for the answer or the deadline, then closes the window.
void wait_for_close_ack(const app::WindowPtr& window, const app::AppHandle& app, const CloseFlag& close,
                        const std::shared_ptr<Channel<Ack>>& acks, app::ListenerId listener,
                        Clock::time_point deadline) {
  if (!await_answer(app, acks, listener, deadline)) log_line("Window close timeout, closing anyway");
  close_window(app, window, close);
}

// The handshake proper: the pages hear of the close and answer, or the deadline closes the window. The wait
// runs on a blocking task, the caller's own when it is one.
void ask_pages(const app::AppHandle& app, const app::WindowPtr& window, const CloseFlag& close,
               Clock::time_point deadline, bool on_blocking_task) {
  close->step.store(CloseState::Asking);
  // Listening before asking: off the main thread, a quick page's answer could otherwise come before the listener.
  auto acks = std::make_shared<Channel<Ack>>();
  app::ListenerId listener = app->once("window-close-allowed", [acks](const app::Json&) { acks->send(Ack{nullptr}); });
  auto emitted = app->emit("window-close-requested", nullptr);
  if (!emitted) {
    app->unlisten(listener);
    std::fprintf(stderr, "Failed to emit window-close-requested event: %s\n", emitted.message().c_str());
    std::fflush(stderr);
    close->step.store(CloseState::Idle);
    app->post_to_main([window] { window->request_close(); });
    return;
  }
  if (on_blocking_task) {
    wait_for_close_ack(window, app, close, acks, listener, deadline);
    return;
  }
  app->spawn_blocking([window, app, close, acks, listener, deadline] {
    wait_for_close_ack(window, app, close, acks, listener, deadline);
  });
}

// The pill's page keeps a take under way before the pages hear of the close (the main page may stop the
// backend then). It answers once the take is stored or held where it outlives the app; past its bound the close
// goes on, and the take is what the page has made of it by then.
void keep_take_then_ask(const app::AppHandle& app, const app::WindowPtr& window, const CloseFlag& close,
                        const std::shared_ptr<Channel<Ack>>& kept, app::ListenerId listener,
                        Clock::time_point keep_until, Clock::time_point deadline) {
  auto answer = await_answer(app, kept, listener, keep_until);
  log_line(keep_line(answer, hotkey_stage(app)));
  if (close->step.exchange(CloseState::Asking) == CloseState::KeepingHurried) {
    // Closed again meanwhile: the pages still hear of it, the window does not wait for them.
    (void)app->emit("window-close-requested", nullptr);
    close_window(app, window, close);
    return;
  }
  ask_pages(app, window, close, deadline, true);
}

}  // namespace

void handle_window_event(const app::AppHandle& app, const app::WindowPtr& window, app::WindowEvent& event,
                         const CloseFlag& close, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds keep_timeout) {
  if (event.kind != app::WindowEventKind::CloseRequested) return;
  // Closing the pill would leave the main page answering a handshake that stops the backend while the app
  // stays open: the pill only hides.
  if (window->label() == kDictateWindowLabel) {
    event.prevent_close();
    window->hide();
    return;
  }
  if (close->allowed.load()) {
    // The same window closed again while its take is being kept: it closes as soon as the take is safe, not
    // before (the take would go with the app).
    if (window->label() == close->closing) {
      int step = close->step.load();
      while (step == CloseState::Keeping || step == CloseState::KeepingHurried) {
        if (close->step.compare_exchange_weak(step, CloseState::KeepingHurried)) {
          event.prevent_close();
          return;
        }
      }
    }
    return;
  }
  close->allowed.store(true);
  close->closing = window->label();
  event.prevent_close();
  const auto asked_at = Clock::now();
  const auto deadline = asked_at + timeout;

  if (app->get_window(kDictateWindowLabel)) {
    auto kept = std::make_shared<Channel<Ack>>();
    app::ListenerId listener = app->once("dictate:kept", [kept](const app::Json& payload) { kept->send(Ack{payload}); });
    close->step.store(CloseState::Keeping);
    if (app->emit("dictate:keep", nullptr)) {
      const auto keep_until = asked_at + std::min(keep_timeout, timeout);
      app->spawn_blocking([app, window, close, kept, listener, keep_until, deadline] {
        keep_take_then_ask(app, window, close, kept, listener, keep_until, deadline);
      });
      return;
    }
    app->unlisten(listener);
  }
  ask_pages(app, window, close, deadline, false);
}

}  // namespace quillmar::shell
