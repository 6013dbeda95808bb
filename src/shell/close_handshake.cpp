#include "shell/close_handshake.h"

#include <cstdio>

#include "app/channel.h"

namespace quillmar::shell {
namespace {

struct Ack {};

// Runs on a thread of its own: waits for the answer or the time-out, then closes the window. The close
// request is carried out on the main thread and has passed the handler (with the flag still set) by the time
// run_on_main returns; only then is the flag cleared.
void wait_for_close_ack(app::WindowPtr window, app::AppHandle app, CloseFlag close_allowed,
                        std::shared_ptr<Channel<Ack>> acks, app::ListenerId listener,
                        std::chrono::milliseconds timeout) {
  RecvStatus status = RecvStatus::Timeout;
  acks->recv_for(timeout, &status);
  if (status == RecvStatus::Timeout) {
    std::fprintf(stderr, "Window close timeout, closing anyway\n");
    std::fflush(stderr);
  }
  app->run_on_main([&] { window->request_close(); });
  app->unlisten(listener);
  close_allowed->store(false);
  acks->close();
}

// The handshake proper: the pages hear of the close and answer, or the time-out closes the window. The wait
// runs on a blocking task, the caller's own when it is one.
void ask_pages(const app::AppHandle& app, const app::WindowPtr& window, const CloseFlag& close_allowed,
               std::chrono::milliseconds timeout, bool on_blocking_task) {
  auto emitted = app->emit("window-close-requested", nullptr);
  if (!emitted) {
    std::fprintf(stderr, "Failed to emit window-close-requested event: %s\n", emitted.message().c_str());
    std::fflush(stderr);
    app->post_to_main([window] { window->request_close(); });
    return;
  }
  auto acks = std::make_shared<Channel<Ack>>();
  app::ListenerId listener = app->once("window-close-allowed", [acks](const app::Json&) { acks->send(Ack{}); });
  if (on_blocking_task) {
    wait_for_close_ack(window, app, close_allowed, acks, listener, timeout);
    return;
  }
  app->spawn_blocking([window, app, close_allowed, acks, listener, timeout] {
    wait_for_close_ack(window, app, close_allowed, acks, listener, timeout);
  });
}

}  // namespace

void handle_window_event(const app::AppHandle& app, const app::WindowPtr& window, app::WindowEvent& event,
                         const CloseFlag& close_allowed, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds keep_timeout) {
  if (event.kind != app::WindowEventKind::CloseRequested) return;
  // Closing the pill would leave the main page answering a handshake that stops the backend while the app
  // stays open: the pill only hides.
  if (window->label() == kDictateWindowLabel) {
    event.prevent_close();
    window->hide();
    return;
  }
  if (close_allowed->load()) return;
  close_allowed->store(true);
  event.prevent_close();

  // A take under way would go with the app: the pill's page ends it and stores it first, while the backend is
  // still there (the main page may stop it once it hears of the close).
  if (app->get_window(kDictateWindowLabel)) {
    auto kept = std::make_shared<Channel<Ack>>();
    app::ListenerId listener = app->once("dictate:kept", [kept](const app::Json&) { kept->send(Ack{}); });
    if (app->emit("dictate:keep", nullptr)) {
      app->spawn_blocking([app, window, close_allowed, kept, listener, timeout, keep_timeout] {
        RecvStatus status = RecvStatus::Timeout;
        kept->recv_for(keep_timeout, &status);
        if (status == RecvStatus::Timeout) {
          std::fprintf(stderr, "Dictation take not kept in time, closing anyway\n");
          std::fflush(stderr);
        }
        app->unlisten(listener);
        kept->close();
        ask_pages(app, window, close_allowed, timeout, true);
      });
      return;
    }
    app->unlisten(listener);
  }
  ask_pages(app, window, close_allowed, timeout, false);
}

}  // namespace quillmar::shell
