// Presses keys and buttons and moves the pointer through XTest for the input benchmarks, and tells when each press
// happened by the X server's own time stamp of it (the raw event XInput 2 reports for it), and when a part of a
// window was last drawn before it showed what it shows now (the damage the server reports for it). One command a
// line on standard input, one JSON answer a line on standard output:
//   move X Y                    the pointer jumps to X,Y (root coordinates)
//   glide X Y MS                the pointer moves there from where it is over MS ms, a step every 8 ms
//   click BUTTON                press and release; answers the press's time
//   key COMBO                   e.g. "ctrl+a", "BackSpace", "Return": pressed in order, released in reverse
//   type MS TEXT                one character every MS ms (pressed, released half way); answers the last press's time
//   watch WINDOW X Y W H        from now on, keeps the look of that rectangle (root coordinates) of the window
//                               after each damage to it
//   drawn                       ends the watch: answers when the rectangle was first drawn the way it looks now
// Every time is in milliseconds on the system's wall clock (CLOCK_REALTIME), the clock the benchmark's other marks
// are on (the page's clock, the sound server's blocks as they arrive); "sent" is that clock read as the event was
// sent, "at" the server's stamp moved onto it. The server stamps with a clock of its own: the offset between the two
// is measured at start (a property change, whose notice carries the server's time, between two reads of ours) and
// printed as the first line.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

double clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double mono_ms() { return clock_ms(CLOCK_MONOTONIC); }
double wall_ms() { return clock_ms(CLOCK_REALTIME); }

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool meets(int ox, int oy, int ow, int oh) const { return ox < x + w && x < ox + ow && oy < y + h && y < oy + oh; }
};

// One look of the watched rectangle: when the damage that preceded it was reported (server time) and its pixels'
// hash.
struct Look {
  Time after_damage;
  std::uint64_t hash;
};

struct Watch {
  Window window = 0;
  Damage damage = 0;
  Rect rect;  // in the window's coordinates
  std::vector<Look> looks;
  Time last_damage = 0;
  bool damaged = false;
  int damages = 0;
};

class Input {
 public:
  bool open() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return fail("cannot open the display");
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d_, &ev, &err, &major, &minor)) return fail("no XTEST on the display");
    if (!XDamageQueryExtension(d_, &damage_event_, &err)) return fail("no DAMAGE on the display");
    XDamageQueryVersion(d_, &major, &minor);
    int xi_event = 0;
    if (!XQueryExtension(d_, "XInputExtension", &xi_opcode_, &xi_event, &err)) return fail("no XInput on the display");
    int xi_major = 2, xi_minor = 0;
    if (XIQueryVersion(d_, &xi_major, &xi_minor) != Success) return fail("no XInput 2 on the display");
    root_ = DefaultRootWindow(d_);
    // The raw events carry the server's stamp of every press, whichever window it goes to.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d_, root_, &mask, 1);
    probe_ = XCreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, probe_, PropertyChangeMask);
    probe_atom_ = XInternAtom(d_, "QUILLMAR_BENCH_CLOCK", False);
    XSync(d_, False);
    return true;
  }

  // The offset of the server's clock from CLOCK_MONOTONIC (ms), from the quickest of several round trips.
  std::string calibrate() {
    double best_rtt = 1e9;
    double best_offset = 0;
    for (int i = 0; i < 25; ++i) {
      double before = mono_ms();
      unsigned char v = 0;
      XChangeProperty(d_, probe_, probe_atom_, XA_ATOM, 8, PropModeReplace, &v, 1);
      XFlush(d_);
      std::optional<Time> t;
      while (!t) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == PropertyNotify && e.xproperty.window == probe_) t = e.xproperty.time;
        else handle(e);
      }
      double after = mono_ms();
      if (after - before < best_rtt) {
        best_rtt = after - before;
        // The server's 32-bit time against ours, as a signed difference.
        auto ours = static_cast<std::uint32_t>(static_cast<std::uint64_t>((before + after) / 2));
        best_offset = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*t) - ours));
      }
    }
    // Within the round trip the server reads the same clock (it does on Linux): no offset then, which a round trip
    // could only blur.
    same_clock_ = std::abs(best_offset) <= best_rtt / 2 + 2;
    offset_ = same_clock_ ? 0 : best_offset;
    char out[160];
    std::snprintf(out, sizeof out, R"({"ready":true,"offset":%.1f,"rtt":%.2f,"sameClock":%s})", offset_, best_rtt,
                  same_clock_ ? "true" : "false");
    return out;
  }

  // A server time stamp on our wall clock. The stamp wraps every 49 days: it is read as the latest time at or before
  // now with those 32 bits.
  double wall_of(Time server) const {
    double now = mono_ms();
    auto now32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now + offset_));
    double back = static_cast<double>(static_cast<std::uint32_t>(now32 - static_cast<std::uint32_t>(server)));
    double mono = std::floor(now + offset_) - back - offset_;
    return mono + (wall_ms() - now);
  }

  std::string move(int x, int y) {
    double sent = wall_ms();
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
    return answer_sent(sent);
  }

  std::string glide(int x, int y, int ms) {
    Window r, c;
    int fx = 0, fy = 0, wx, wy;
    unsigned int m;
    XQueryPointer(d_, root_, &r, &c, &fx, &fy, &wx, &wy, &m);
    int steps = std::max(1, ms / 8);
    double start = mono_ms();
    double sent = 0;
    for (int i = 1; i <= steps; ++i) {
      pump_until(start + static_cast<double>(ms) * i / steps);
      sent = wall_ms();
      XTestFakeMotionEvent(d_, -1, fx + (x - fx) * i / steps, fy + (y - fy) * i / steps, CurrentTime);
      XFlush(d_);
    }
    return answer_sent(sent);
  }

  std::string click(unsigned int button) {
    double sent = wall_ms();
    expect(ButtonPress, button);
    XTestFakeButtonEvent(d_, button, True, CurrentTime);
    XTestFakeButtonEvent(d_, button, False, CurrentTime);
    XFlush(d_);
    return answer_press(sent);
  }

  std::string key(const std::string& combo) {
    std::vector<KeyCode> codes;
    std::stringstream in(combo);
    for (std::string part; std::getline(in, part, '+');) {
      KeyCode code = code_of(part);
      if (!code) return error("no key for " + part);
      codes.push_back(code);
    }
    double sent = wall_ms();
    expect(KeyPress, codes.front());
    for (KeyCode c : codes) XTestFakeKeyEvent(d_, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
    XFlush(d_);
    return answer_press(sent);
  }

  std::string type(int ms, const std::string& text) {
    struct Stroke {
      KeyCode code;
      bool shift;
    };
    std::vector<Stroke> strokes;
    KeyCode shift = XKeysymToKeycode(d_, XK_Shift_L);
    for (char ch : text) {
      KeySym sym = ch == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(ch));
      KeyCode code = XKeysymToKeycode(d_, sym);
      if (!code) return error(std::string("no key types '") + ch + "'");
      bool shifted = XkbKeycodeToKeysym(d_, code, 0, 0) != sym;
      if (shifted && XkbKeycodeToKeysym(d_, code, 0, 1) != sym) return error(std::string("no key types '") + ch + "'");
      strokes.push_back({code, shifted});
    }
    if (strokes.empty()) return error("nothing to type");
    double start = mono_ms();
    double sent = 0;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      pump_until(start + static_cast<double>(ms) * static_cast<double>(i));
      const Stroke& s = strokes[i];
      if (s.shift) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
      sent = wall_ms();
      expect(KeyPress, s.code);
      XTestFakeKeyEvent(d_, s.code, True, CurrentTime);
      XFlush(d_);
      pump_until(start + static_cast<double>(ms) * (static_cast<double>(i) + 0.5));
      XTestFakeKeyEvent(d_, s.code, False, CurrentTime);
      if (s.shift) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
      XFlush(d_);
    }
    return answer_press(sent);
  }

  std::string watch(Window window, int x, int y, int w, int h) {
    stop_watch();
    int wx = 0, wy = 0;
    Window child;
    if (!XTranslateCoordinates(d_, root_, window, x, y, &wx, &wy, &child)) return error("the window is on another screen");
    // Only what lies inside the window can be read back.
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, window, &a)) return error("no such window");
    int x0 = std::max(wx, 0), y0 = std::max(wy, 0);
    int x1 = std::min(wx + w, a.width), y1 = std::min(wy + h, a.height);
    if (x1 <= x0 || y1 <= y0) return error("the rectangle lies outside the window");
    watch_ = Watch{};
    watch_.window = window;
    watch_.rect = {x0, y0, x1 - x0, y1 - y0};
    watch_.damage = XDamageCreate(d_, window, XDamageReportRawRectangles);
    XSync(d_, False);
    // The look it starts from: a burst drawn before the watch (none is) would show as drawn at once.
    watch_.looks.push_back({0, grab()});
    watching_ = true;
    return R"({"ok":true})";
  }

  std::string drawn() {
    if (!watching_) return error("nothing is watched");
    XSync(d_, False);
    pump_pending();
    if (watch_.damaged) take_look();
    std::uint64_t now = grab();
    // The first look like the one now, with none unlike it after: the damage before it is when it was drawn so.
    std::optional<std::size_t> first;
    for (std::size_t i = watch_.looks.size(); i-- > 0;) {
      if (watch_.looks[i].hash != now) break;
      first = i;
    }
    char out[200];
    int looks = static_cast<int>(watch_.looks.size());
    int damages = watch_.damages;
    if (!first || watch_.looks[*first].after_damage == 0) {
      // Never drawn differently while watched (or drawn so before the watch began).
      std::snprintf(out, sizeof out, R"({"at":null,"looks":%d,"damages":%d})", looks, damages);
    } else {
      std::snprintf(out, sizeof out, R"({"at":%.3f,"looks":%d,"damages":%d})", wall_of(watch_.looks[*first].after_damage),
                    looks, damages);
    }
    stop_watch();
    return out;
  }

  void serve() {
    std::printf("%s\n", calibrate().c_str());
    std::fflush(stdout);
    std::string pending;
    for (;;) {
      // X events are taken in while no command comes: the damage of a watched window keeps coming.
      pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d_), POLLIN, 0}};
      pump_pending();
      if (poll(fds, 2, 50) < 0) continue;
      if (fds[1].revents) pump_pending();
      if (!fds[0].revents) continue;
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::printf("%s\n", run(line).c_str());
        std::fflush(stdout);
      }
    }
  }

 private:
  bool fail(const char* why) {
    std::printf(R"({"error":"%s"})" "\n", why);
    return false;
  }
  static std::string error(const std::string& why) { return R"({"error":")" + why + "\"}"; }

  std::string run(const std::string& line) {
    std::stringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "move") {
      int x = 0, y = 0;
      if (in >> x >> y) return move(x, y);
    } else if (cmd == "glide") {
      int x = 0, y = 0, ms = 0;
      if (in >> x >> y >> ms) return glide(x, y, ms);
    } else if (cmd == "click") {
      unsigned int b = 0;
      if (in >> b) return click(b);
    } else if (cmd == "key") {
      std::string combo;
      if (in >> combo) return key(combo);
    } else if (cmd == "type") {
      int ms = 0;
      if (in >> ms) {
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        return type(ms, text);
      }
    } else if (cmd == "watch") {
      unsigned long window = 0;
      int x = 0, y = 0, w = 0, h = 0;
      if (in >> window >> x >> y >> w >> h && w > 0 && h > 0) return watch(window, x, y, w, h);
    } else if (cmd == "drawn") {
      return drawn();
    }
    return error("cannot read: " + line);
  }

  KeyCode code_of(const std::string& name) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}};
    std::string sym = name;
    for (auto [alias, real] : aliases)
      if (name == alias) sym = real;
    KeySym ks = XStringToKeysym(sym.c_str());
    return ks == NoSymbol ? 0 : XKeysymToKeycode(d_, ks);
  }

  void expect(int type, unsigned int detail) { expected_.push_back({type, detail, 0}); }

  // Waits for the stamp of the press just sent (a second at most): answers it with the time it was sent.
  std::string answer_press(double sent) {
    while (!expected_.empty() && !expected_.back().stamped) {
      if (!pump_once(1000)) {
        expected_.clear();
        char out[120];
        std::snprintf(out, sizeof out, R"({"sent":%.3f,"at":null})", sent);
        return out;
      }
    }
    Time t = expected_.back().stamped;
    expected_.clear();
    char out[120];
    std::snprintf(out, sizeof out, R"({"sent":%.3f,"at":%.3f})", sent, wall_of(t));
    return out;
  }
  static std::string answer_sent(double sent) {
    char out[80];
    std::snprintf(out, sizeof out, R"({"sent":%.3f})", sent);
    return out;
  }

  void pump_until(double mono_deadline) {
    for (;;) {
      double left = mono_deadline - mono_ms();
      if (left <= 0) break;
      pump_once(static_cast<int>(std::ceil(left)));
    }
    pump_pending();
  }

  // Handles the events queued now; answers false when none came within `ms`.
  bool pump_once(int ms) {
    if (!XPending(d_)) {
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      if (poll(&fd, 1, ms) <= 0) return false;
    }
    pump_pending();
    return true;
  }

  void pump_pending() {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      handle(e);
    }
    if (watching_ && watch_.damaged) take_look();
  }

  void handle(XEvent& e) {
    if (e.type == damage_event_ + XDamageNotify) {
      const auto& n = reinterpret_cast<const XDamageNotifyEvent&>(e);
      if (watching_ && n.damage == watch_.damage &&
          watch_.rect.meets(n.area.x, n.area.y, n.area.width, n.area.height)) {
        watch_.damaged = true;
        watch_.last_damage = std::max(watch_.last_damage, n.timestamp);
        ++watch_.damages;
      }
      return;
    }
    if (e.xcookie.type == GenericEvent && e.xcookie.extension == xi_opcode_ && XGetEventData(d_, &e.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      int type = raw->evtype == XI_RawKeyPress ? KeyPress : raw->evtype == XI_RawButtonPress ? ButtonPress : 0;
      for (auto& x : expected_) {
        if (!x.stamped && x.type == type && x.detail == static_cast<unsigned int>(raw->detail)) {
          x.stamped = raw->time;
          break;
        }
      }
      // Stamped presses ahead of the last are of no more use.
      while (expected_.size() > 1 && expected_.front().stamped) expected_.pop_front();
      XFreeEventData(d_, &e.xcookie);
    }
  }

  // The watched rectangle's look now, after the damage taken in so far; damage that came in with the image may be in
  // it too, so the look counts as after that.
  void take_look() {
    watch_.damaged = false;
    std::uint64_t hash = grab();
    while (XEventsQueued(d_, QueuedAlready)) {
      XEvent e;
      XNextEvent(d_, &e);
      handle(e);
    }
    watch_.looks.push_back({watch_.last_damage, hash});
  }

  std::uint64_t grab() {
    const Rect& r = watch_.rect;
    XImage* img = XGetImage(d_, watch_.window, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes,
                            ZPixmap);
    if (!img) return 0;
    std::uint64_t h = 1469598103934665603ULL;
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        h ^= XGetPixel(img, x, y) & 0xffffff;
        h *= 1099511628211ULL;
      }
    }
    XDestroyImage(img);
    return h;
  }

  void stop_watch() {
    if (watch_.damage) XDamageDestroy(d_, watch_.damage);
    watch_ = Watch{};
    watching_ = false;
    XSync(d_, False);
  }

  struct Expected {
    int type;
    unsigned int detail;
    Time stamped;
  };

  Display* d_ = nullptr;
  Window root_ = 0;
  Window probe_ = 0;
  Atom probe_atom_ = 0;
  int damage_event_ = 0;
  int xi_opcode_ = 0;
  double offset_ = 0;
  bool same_clock_ = false;
  std::deque<Expected> expected_;
  Watch watch_;
  bool watching_ = false;
};

}  // namespace

int main() {
  // A window that went away meanwhile fails a request: that is answered as an error, not the end of the program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Input input;
  if (!input.open()) return 2;
  input.serve();
  return 0;
}
