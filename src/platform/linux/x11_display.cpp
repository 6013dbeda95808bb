/*
 * Keeps a mutex-guarded map from each connection opened by open_display to its last X error code.
 * on_error, installed as the process-wide Xlib error handler, records errors for those connections
 * and passes any other connection's errors to the handler that was installed before it. take_error
 * reads and clears a connection's code, and close_display drops its entry. XInitThreads runs once,
 * before the first connection is opened.
 */
#include "platform/linux/x11_display.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace quillmar::platform::x11 {
namespace {

std::mutex g_mu;
std::map<Display*, int> g_errors;  // our connections and their last error
XErrorHandler g_previous = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_errors.find(display);
    if (it != g_errors.end()) {
      // Only the latest code is kept; an earlier one that was not taken is overwritten.
      it->second = event->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

void on_io_exit(Display*, void*) {
  // Returning marks the connection dead; its calls then fail quietly instead of ending the process.
}

}  // namespace

Result<Display*> open_display() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  if (!display) return Error{std::string("XOpenDisplay failed for display ") + (name ? name : "(unset)")};
  std::lock_guard lock(g_mu);
  XErrorHandler current = XSetErrorHandler(on_error);
  // Skipping on_error itself keeps a second open_display from making g_previous point back at
  // on_error, which would recurse for foreign connections.
  if (current != on_error) g_previous = current;
  g_errors[display] = 0;
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  return display;
}

void close_display(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard lock(g_mu);
  g_errors.erase(display);
}

int take_error(Display* display) {
  std::lock_guard lock(g_mu);
  auto it = g_errors.find(display);
  if (it == g_errors.end()) return 0;
  int e = it->second;
  it->second = 0;
  return e;
}

}  // namespace quillmar::platform::x11
