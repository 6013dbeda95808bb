/*
 * Answers focus and window questions on an X11 desktop by reading the window manager's root and
 * client window properties over one lazily opened display connection. Each public method takes
 * mu_, calls connect to open the display on first use, then works through the _locked helpers and
 * cardinals, which reads a 32-bit property into a vector of unsigned long. request_activation
 * sends a _NET_ACTIVE_WINDOW client message to the root window and polls the active window for up
 * to a second, releasing the lock between looks. make_focus_system hands the class out as a
 * FocusSystem.
 */
#include "platform/focus.h"
#include "platform/linux/platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/linux/x11_display.h"

namespace quillmar::platform::linux_impl {
namespace {

class X11Focus : public FocusSystem {
 public:
  // The connection opened by connect stays open until the object is destroyed.
  ~X11Focus() override { x11::close_display(display_); }

  Result<WindowId> active_window() override {
    std::lock_guard lock(mu_);
    if (auto e = connect(); !e) return e.error();
    return active_locked();
  }

  Result<ForegroundWindow> foreground_window() override {
    std::lock_guard lock(mu_);
    if (auto e = connect(); !e) return e.error();
    auto active = active_locked();
    if (!active) return active.error();
    // active_locked maps a missing or empty property to 0, so both cases end here.
    if (*active == 0)
      return Error{"_NET_ACTIVE_WINDOW returned no window — the desktop has no focused window (secure attention "
                   "sequence, lock screen, or no user session)."};
    std::uint32_t pid = pid_locked(*active);
    // pid_locked returns 0 both for a missing _NET_WM_PID and a stored 0, so the two give the same
    // error.
    if (pid == 0) return Error{"_NET_WM_PID returned PID 0 for the foreground window"};
    return ForegroundWindow{*active, pid};
  }

  // Returns 0 both when the display can't be opened and when the window has no pid.
  std::uint32_t window_pid(WindowId window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return 0;
    return pid_locked(window);
  }

  std::optional<std::string> window_class(WindowId window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::nullopt;
    XClassHint hint{};
    // Both strings XGetClassHint fills must be freed with XFree whether or not they are returned;
    // only res_class is kept.
    if (!XGetClassHint(display_, static_cast<Window>(window), &hint)) return std::nullopt;
    std::optional<std::string> out;
    if (hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    x11::take_error(display_);
    return out;
  }

  std::vector<WindowId> client_windows_top_first() override {
    std::lock_guard lock(mu_);
    if (!connect()) return {};
    Window root = DefaultRootWindow(display_);
    auto stacking = cardinals(root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    std::vector<WindowId> out;
    if (!stacking.empty()) {
      out.assign(stacking.rbegin(), stacking.rend());  // the property lists bottom to top
    } else {
      // Without a stacking list, _NET_CLIENT_LIST is used as given, e.g. [A, B, C] stays [A, B,
      // C], so the order is then not known to be top first.
      auto list = cardinals(root, atom("_NET_CLIENT_LIST"), XA_WINDOW);
      out.assign(list.begin(), list.end());
    }
    return out;
  }

  bool is_visible(WindowId window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    auto wm_state = atom("WM_STATE");
    auto state = cardinals(window, wm_state, wm_state);
    // WM_STATE decides first: Normal and Iconic both count as visible, so an iconified window does
    // too; only without WM_STATE does the map state decide.
    if (!state.empty()) return state[0] == NormalState || state[0] == IconicState;
    XWindowAttributes attrs{};
    bool ok = XGetWindowAttributes(display_, static_cast<Window>(window), &attrs) != 0;
    x11::take_error(display_);
    return ok && attrs.map_state == IsViewable;
  }

  bool has_owner(WindowId window) override {
    std::lock_guard lock(mu_);
    if (!connect()) return false;
    Window owner = None;
    // Only a WM_TRANSIENT_FOR hint that names a window counts as an owner; a hint naming None does
    // not.
    bool transient = XGetTransientForHint(display_, static_cast<Window>(window), &owner) && owner != None;
    x11::take_error(display_);
    return transient;
  }

  Result<void> request_activation(WindowId window) override {
    std::unique_lock lock(mu_);
    if (auto e = connect(); !e) return e.error();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // as a pager: a direct user request, which focus-stealing prevention lets through
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(display_);
    // Looks at _NET_ACTIVE_WINDOW every 5 ms for up to one second, about 200 looks at most, and
    // succeeds as soon as it names the target.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) {
      auto active = active_locked();
      if (active && *active == window) return {};
      // Other callers (the hotkey dispatcher's capture, which the event loop may be waiting to stop) go on
      // between the looks.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(window));
    // The words after the dash are the activation failure's shared wording, kept the same on every platform.
    return Error{std::string("_NET_ACTIVE_WINDOW request failed for window ") + hex +
                 " — Windows foreground-lock may have denied the activation."};
  }

 private:
  // A failed open leaves display_ null, so the next call tries again.
  Result<void> connect() {
    if (display_) return {};
    auto d = x11::open_display();
    if (!d) return d.error();
    display_ = *d;
    return {};
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // A missing or empty property yields window 0, never an error; callers treat 0 as no focused
  // window.
  Result<WindowId> active_locked() {
    auto v = cardinals(DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return v.empty() ? WindowId{0} : static_cast<WindowId>(v[0]);
  }

  std::uint32_t pid_locked(WindowId window) {
    auto v = cardinals(window, atom("_NET_WM_PID"), XA_CARDINAL);
    return v.empty() ? 0 : static_cast<std::uint32_t>(v[0]);
  }

  // Reads up to 1 << 16 items without deleting the property; a missing property, a failed call or
  // a format other than 32 yields an empty vector, which callers read as absent.
  std::vector<unsigned long> cardinals(WindowId window, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    int rc = XGetWindowProperty(display_, static_cast<Window>(window), property, 0, 1 << 16, False, type, &actual,
                                &format, &count, &after, &data);
    x11::take_error(display_);
    if (rc == Success && data && format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return out;
  }

  // Guards display_ and every request made on it, since all callers share the one connection.
  std::mutex mu_;
  Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<FocusSystem> make_focus_system() { return std::make_shared<X11Focus>(); }

}  // namespace quillmar::platform::linux_impl
