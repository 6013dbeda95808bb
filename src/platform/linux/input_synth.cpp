#include "platform/input_synth.h"
#include "platform/linux/platform.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_display.h"

namespace quillmar::platform::linux_impl {
namespace {

// Where a keysym can be typed: a key, and the keyboard group in which it gives that keysym.
struct KeyPlace {
  KeyCode code = 0;
  int group = 0;
};

// Words the synthetic input's own failure: the events are XTest's, and a locked or grabbed input desktop is what
// usually keeps them from the target.
std::string paste_shortfall_text(std::uint32_t delivered, std::uint32_t total) {
  return "XTestFakeKeyEvent delivered " + std::to_string(delivered) + " of " + std::to_string(total) +
         " events — the input desktop may be locked (secure attention sequence) or a higher-integrity window is "
         "intercepting.";
}

class XTestInput : public InputSynth {
 public:
  ~XTestInput() override {
    std::lock_guard lock(mu_);
    unbind_spare();
    x11::close_display(display_);
  }

  Result<void> send_paste(PasteChord chord) override {
    std::lock_guard lock(mu_);
    const std::uint32_t total = paste_event_count(chord);
    const std::uint32_t delivered = deliver(chord);
    if (delivered < total) return Error{paste_shortfall_text(delivered, total)};
    return {};
  }

  void end_paste() override {
    std::lock_guard lock(mu_);
    unbind_spare();
  }

 private:
  // The events of the chord the server took; none when it could not be reached or reported an error.
  std::uint32_t deliver(PasteChord chord) {
    const std::uint32_t none = 0;
    if (!connect()) return none;
    int ev, err, major, minor;
    if (!XTestQueryExtension(display_, &ev, &err, &major, &minor)) return none;
    unbind_spare();  // a paste whose end was never reported

    std::vector<KeyCode> modifiers;
    if (chord != PasteChord::ShiftInsert) modifiers.push_back(XKeysymToKeycode(display_, XK_Control_L));
    if (chord != PasteChord::CtrlV) modifiers.push_back(XKeysymToKeycode(display_, XK_Shift_L));
    for (KeyCode m : modifiers)
      if (!m) return none;

    const KeySym wanted = chord == PasteChord::ShiftInsert ? XK_Insert : XK_v;
    const int current_group = current_xkb_group();
    std::optional<KeyPlace> place = find_key(wanted, current_group);
    // With no Latin layout at all (a Russian keyboard alone) no key gives "v": bind an unused keycode to it for
    // this paste.
    if (!place) place = bind_spare(wanted);
    if (!place) return none;
    // A "v" that only another layout group has is typed in that group; the user's group comes back right after
    // the keys, which carry the group they were sent in.
    const bool switch_group = xkb_ && place->group != current_group;
    if (switch_group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(place->group));

    std::vector<std::pair<KeyCode, Bool>> steps;
    for (KeyCode m : modifiers) steps.push_back({m, True});
    steps.push_back({place->code, True});
    steps.push_back({place->code, False});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) steps.push_back({*it, False});
    std::uint32_t delivered = 0;
    for (auto [code, down] : steps)
      if (XTestFakeKeyEvent(display_, code, down, CurrentTime)) ++delivered;
    if (switch_group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(current_group));
    XSync(display_, False);
    if (x11::take_error(display_)) return none;
    return delivered;
  }

  bool connect() {
    if (display_) return true;
    auto d = x11::open_display();
    if (!d) return false;
    display_ = *d;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor);
    return true;
  }

  int current_xkb_group() {
    if (!xkb_) return 0;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
  }

  // The key giving `keysym` without Shift, preferring the current group; then any group.
  std::optional<KeyPlace> find_key(KeySym keysym, int current_group) {
    if (!xkb_) {
      KeyCode code = XKeysymToKeycode(display_, keysym);
      if (!code) return std::nullopt;
      return KeyPlace{code, 0};
    }
    XkbDescPtr desc = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!desc) return std::nullopt;
    std::optional<KeyPlace> in_current, elsewhere;
    for (int code = desc->min_key_code; code <= desc->max_key_code && !in_current; ++code) {
      const int groups = XkbKeyNumGroups(desc, code);
      for (int group = 0; group < groups; ++group) {
        if (XkbKeySymEntry(desc, code, 0, group) != keysym) continue;
        KeyPlace p{static_cast<KeyCode>(code), group};
        if (group == current_group || groups == 1) {
          // A key of one group gives that group's keysym in every group.
          in_current = KeyPlace{p.code, current_group};
          break;
        }
        if (!elsewhere) elsewhere = p;
      }
    }
    XkbFreeKeyboard(desc, 0, True);
    return in_current ? in_current : elsewhere;
  }

  std::optional<KeyPlace> bind_spare(KeySym keysym) {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return std::nullopt;
    int spare = 0;
    // From the top: the highest keycodes are the ones no real keyboard sends.
    for (int code = max; code >= min && !spare; --code) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) empty = map[(code - min) * per + i] == NoSymbol;
      if (empty) spare = code;
    }
    XFree(map);
    if (!spare) return std::nullopt;
    KeySym syms[2] = {keysym, keysym == XK_v ? static_cast<KeySym>(XK_V) : keysym};
    XChangeKeyboardMapping(display_, spare, 2, syms, 1);
    XSync(display_, False);
    if (x11::take_error(display_)) return std::nullopt;
    bound_spare_ = static_cast<KeyCode>(spare);
    return KeyPlace{bound_spare_, current_xkb_group()};
  }

  void unbind_spare() {
    if (!bound_spare_ || !display_) return;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, bound_spare_, 1, &none, 1);
    XSync(display_, False);
    x11::take_error(display_);
    bound_spare_ = 0;
  }

  std::mutex mu_;
  Display* display_ = nullptr;
  bool xkb_ = false;
  KeyCode bound_spare_ = 0;  // a keycode bound for the current paste, unbound by end_paste
};

}  // namespace

std::shared_ptr<InputSynth> make_input_synth() { return std::make_shared<XTestInput>(); }

}  // namespace quillmar::platform::linux_impl
