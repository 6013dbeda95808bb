#include "platform/key_listener.h"
#include "platform/linux/platform.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_keymap.h"

namespace quillmar::platform::linux_impl {
namespace {

class XKeyListener : public KeyListener {
 public:
  XKeyListener(Display* display, int opcode, int wake_read, int wake_write, KeyListenerCallbacks cb)
      : display_(display), opcode_(opcode), wake_read_(wake_read), wake_write_(wake_write), cb_(std::move(cb)) {
    thread_ = std::thread([this] { run(); });
  }
  ~XKeyListener() override {
    char b = 1;
    (void)!write(wake_write_, &b, 1);
    if (thread_.joinable()) thread_.join();
    close(wake_read_);
    close(wake_write_);
    x11::close_display(display_);
  }

 private:
  void run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    for (;;) {
      while (XPending(display_)) {
        XEvent ev;
        XNextEvent(display_, &ev);
        handle(ev);
      }
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
      // A dead connection (I/O error) reads as nothing pending for ever.
      if ((fds[0].revents & POLLIN) && !XPending(display_)) {
        char probe;
        if (recv(ConnectionNumber(display_), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
      }
    }
    if (cb_.on_end) cb_.on_end();
  }

  void handle(XEvent& ev) {
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return;
    if (!XGetEventData(display_, &ev.xcookie)) return;
    int type = ev.xcookie.evtype;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      KeyEvent k;
      k.down = type == XI_RawKeyPress;
      k.stamp = monotonic_stamp();
      k.key = x11::keysym_to_vk(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0));
      if (cb_.on_key) cb_.on_key(k);
    }
    XFreeEventData(display_, &ev.xcookie);
  }

  Display* display_;
  int opcode_;
  int wake_read_, wake_write_;
  KeyListenerCallbacks cb_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<KeyListener>> start_key_listener(KeyListenerCallbacks callbacks) {
  auto display = x11::open_display();
  if (!display) return display.error();
  Display* d = *display;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    x11::close_display(d);
    return Error{"the X server has no XInput extension"};
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) {
    x11::close_display(d);
    return Error{"the X server does not support XInput 2"};
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  if (int e = x11::take_error(d)) {
    x11::close_display(d);
    return Error{"XISelectEvents failed with X error " + std::to_string(e)};
  }
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    x11::close_display(d);
    return Error{"pipe failed"};
  }
  return std::unique_ptr<KeyListener>(new XKeyListener(d, opcode, pipefd[0], pipefd[1], std::move(callbacks)));
}

}  // namespace quillmar::platform::linux_impl
