#pragma once
// Xlib connections of our own (apart from GTK's): opened with an error handler that records errors on them
// instead of ending the process, and an I/O-error handler that marks them dead.
#include <X11/Xlib.h>

#include <string>

#include "app/result.h"

namespace quillmar::platform::x11 {

// A new connection to $DISPLAY, or "XOpenDisplay failed for display {}".
Result<Display*> open_display();
void close_display(Display* display);
// The last X error on this connection since the previous call (0 when none), cleared by the call.
int take_error(Display* display);

}  // namespace quillmar::platform::x11
