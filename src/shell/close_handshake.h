#pragma once
// The window-close handshake: the first close request is held back and announced to the pages with
// `window-close-requested`; the window closes when a page answers `window-close-allowed`, or after 5 s.
// The pill window is never closed by a close request: it is hidden instead.
#include <atomic>
#include <chrono>
#include <memory>

#include "app/builder.h"

namespace quillmar::shell {

inline constexpr std::chrono::milliseconds kCloseAckTimeout{5000};
inline constexpr const char* kDictateWindowLabel = "dictate";

using CloseFlag = std::shared_ptr<std::atomic<bool>>;

// The window-event handler. `timeout` is the wait for the pages' answer (tests pass a shorter one).
void handle_window_event(const app::AppHandle& app, const app::WindowPtr& window, app::WindowEvent& event,
                         const CloseFlag& close_allowed, std::chrono::milliseconds timeout = kCloseAckTimeout);

}  // namespace quillmar::shell
