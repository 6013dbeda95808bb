#include "shell/close_handshake.h"

#include <algorithm>
#include <cstdio>

#include "app/channel.h"

namespace quillmar::shell {
namespace {

using Clock = std::chrono::steady_clock;

struct Ack {};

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

// Waits for a page's answer until `until`, writing `late_line` when none came; the listener goes either way.
void await_answer(const app::AppHandle& app, const std::shared_ptr<Channel<Ack>>& answers, app::ListenerId listener,
                  Clock::time_point until, const char* late_line) {
  RecvStatus status = RecvStatus::Timeout;
  answers->recv_for(left_until(until), &status);
  if (status == RecvStatus::Timeout) {
    std::fprintf(stderr, "%s\n", late_line);
    std::fflush(stderr);
  }
  app->unlisten(listener);
  answers->close();
}

// Runs on a blocking task: waits for the answer or the deadline, then closes the window.
void wait_for_close_ack(const app::WindowPtr& window, const app::AppHandle& app, const CloseFlag& close,
                        const std::shared_ptr<Channel<Ack>>& acks, app::ListenerId listener,
                        Clock::time_point deadline) {
  await_answer(app, acks, listener, deadline, "Window close timeout, closing anyway");
  close_window(app, window, close);
}

// The handshake proper: the pages hear of the close and answer, or the deadline closes the window. The wait
// runs on a blocking task, the caller's own when it is one.
void ask_pages(const app::AppHandle& app, const app::WindowPtr& window, const CloseFlag& close,
               Clock::time_point deadline, bool on_blocking_task) {
  close->step.store(CloseState::Asking);
  // Listening before asking: off the main thread, a quick page's answer could otherwise come before the listener.
  auto acks = std::make_shared<Channel<Ack>>();
  app::ListenerId listener = app->once("window-close-allowed", [acks](const app::Json&) { acks->send(Ack{}); });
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
  await_answer(app, kept, listener, keep_until, "Dictation take not kept in time, closing anyway");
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
    app::ListenerId listener = app->once("dictate:kept", [kept](const app::Json&) { kept->send(Ack{}); });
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
