#pragma once
// The window-close handshake: the first close request is held back and announced to the pages with
// `window-close-requested`; the window closes when a page answers `window-close-allowed`, or 5 s after the
// request, whatever the pages do. The pill window is never closed by a close request: it is hidden instead.
// While the pill window exists, its page is first asked to keep a dictation take that is under way
// (`dictate:keep`, answered with `dictate:kept` once the take is stored, or held where it outlives the app, or
// when there was none; the answer's `take` says which, and the log says so); that step has a bound of its own
// within the 5 s, and the pages hear of the close after it. A second close of the same window during that step
// closes the window as soon as the step ends.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/builder.h"

namespace quillmar::shell {

inline constexpr std::chrono::milliseconds kCloseAckTimeout{5000};
inline constexpr std::chrono::milliseconds kKeepTakeTimeout{2500};
inline constexpr const char* kDictateWindowLabel = "dictate";

// The handshake's state, one for all windows.
struct CloseState {
  // While true, close requests pass (but see `step`); set when a close is held back, cleared when its
  // handshake has ended.
  std::atomic<bool> allowed{false};
  enum Step : int { Idle, Keeping, KeepingHurried, Asking };
  std::atomic<int> step{Idle};
  // The window whose close is held back; read and written on the main thread only.
  std::string closing;
};
using CloseFlag = std::shared_ptr<CloseState>;

// The window-event handler. `timeout` is the whole wait from the close request to the window's close,
// `keep_timeout` the part of it the pill's page may take to keep a take (tests pass shorter ones).
void handle_window_event(const app::AppHandle& app, const app::WindowPtr& window, app::WindowEvent& event,
                         const CloseFlag& close, std::chrono::milliseconds timeout = kCloseAckTimeout,
                         std::chrono::milliseconds keep_timeout = kKeepTakeTimeout);

}  // namespace quillmar::shell
