#include "platform/input_synth.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

#include "platform/linux/x11_display.h"

namespace quillmar::platform::linux_impl {
namespace {

class XTestInput : public InputSynth {
 public:
  ~XTestInput() override { x11::close_display(display_); }

  std::uint32_t send_paste() override {
    std::lock_guard lock(mu_);
    if (!display_) {
      auto d = x11::open_display();
      if (!d) return 0;
      display_ = *d;
    }
    int ev, err, major, minor;
    if (!XTestQueryExtension(display_, &ev, &err, &major, &minor)) return 0;
    KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
    KeyCode v = XKeysymToKeycode(display_, XK_v);
    if (!ctrl || !v) return 0;
    std::uint32_t delivered = 0;
    const std::pair<KeyCode, Bool> steps[] = {{ctrl, True}, {v, True}, {v, False}, {ctrl, False}};
    for (auto [code, down] : steps)
      if (XTestFakeKeyEvent(display_, code, down, CurrentTime)) ++delivered;
    XSync(display_, False);
    if (x11::take_error(display_)) return 0;
    return delivered;
  }

 private:
  std::mutex mu_;
  Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<InputSynth> make_input_synth() { return std::make_shared<XTestInput>(); }

}  // namespace quillmar::platform::linux_impl
