#pragma once
// The window-close handshake: the first close request is held back and announced to the pages with
// `window-close-requested`; the window closes when a page answers `window-close-allowed`, or after 5 s.
// The pill window is never closed by a close request: it is hidden instead. While the pill window exists, the
// pages are first asked to keep a dictation take that is under way (`dictate:keep`): the close goes on when the
// pill's page answers `dictate:kept` (the take is stored, or there was none), or after 8 s.
#include <atomic>
#include <chrono>
#include <memory>

#include "app/builder.h"

namespace quillmar::shell {

inline constexpr std::chrono::milliseconds kCloseAckTimeout{5000};
inline constexpr std::chrono::milliseconds kKeepTakeTimeout{8000};
inline constexpr const char* kDictateWindowLabel = "dictate";

using CloseFlag = std::shared_ptr<std::atomic<bool>>;

// The window-event handler. `timeout` is the wait for the pages' answer, `keep_timeout` the wait for a take to
// be kept (tests pass shorter ones).
void handle_window_event(const app::AppHandle& app, const app::WindowPtr& window, app::WindowEvent& event,
                         const CloseFlag& close_allowed, std::chrono::milliseconds timeout = kCloseAckTimeout,
                         std::chrono::milliseconds keep_timeout = kKeepTakeTimeout);

}  // namespace quillmar::shell
