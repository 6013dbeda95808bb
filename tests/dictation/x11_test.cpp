// The X11 pieces against the private Xvfb + openbox of the test run (skipped without DISPLAY): the raw key
// listener, EWMH focus capture and activation, the CLIPBOARD snapshot/write/restore and the whole paste into a
// real GTK text field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "dictation/chord_matcher.h"
#include "dictation/clipboard_ops.h"
#include "dictation/paste.h"
#include "platform/linux/platform.h"
#include "support/helper_process.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillmar::dictation {
namespace {

using namespace std::chrono_literals;

// ctest runs each case as its own process, in parallel: the cases that move the focus or the clipboard of the one
// shared display take turns through a lock file named after the display.
#define REQUIRE_DISPLAY()                                                                \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (run under scripts/test.sh)"; \
  test_support::Turn display_turn(std::string("/tmp/quillmar-dictation-x11-") + std::getenv("DISPLAY"))

// The real platform, without the PRIMARY selection: these cases paste with the clipboard.
platform::Platform linux_platform() {
  auto p = *platform::linux_impl::make_platform();
  p.primary = nullptr;
  return p;
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("qm-d-" + std::to_string(getpid()) + "-" + name)).string();
}

Window clipboard_owner(Display* d) { return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)); }

// Puts bytes on the clipboard through xclip, which owns it from then on, in the foreground, until someone else
// takes it or the answer goes out of scope. It answers once the clipboard's owner has changed: xclip's parent
// would return before the server has heard of its child's claim.
[[nodiscard]] test_support::HelperProcess xclip_set(const std::string& target, const std::string& bytes) {
  auto file = temp_path("xclip-in");
  std::ofstream(file, std::ios::binary) << bytes;
  Display* d = XOpenDisplay(nullptr);
  const Window before = d ? clipboard_owner(d) : None;
  test_support::HelperOptions options;
  options.stdin_file = file;
  options.quiet = true;
  auto xclip =
      test_support::HelperProcess::start({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, options);
  bool owns = false;
  for (int i = 0; d && i < 1000 && !owns && xclip.running(); ++i) {
    Window now = clipboard_owner(d);
    owns = now != None && now != before;
    if (!owns) std::this_thread::sleep_for(10ms);
  }
  if (d) XCloseDisplay(d);
  std::filesystem::remove(file);
  if (!owns) ADD_FAILURE() << "xclip never took the clipboard " << xclip.error();
  return xclip;
}

std::string xclip_get(const std::string& target) {
  test_support::HelperOptions options;
  options.quiet = true;
  return test_support::helper_output({"xclip", "-selection", "clipboard", "-t", target, "-o"}, options);
}

template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One GTK window with a text field, started and ended by its pid.
class TextField {
 public:
  TextField() : out_(temp_path("field-" + std::to_string(++count_))) {
    test_support::HelperOptions options;
    options.capture_stdout = true;
    process_ = test_support::HelperProcess::start(
        {std::string(QUILLMAR_BIN_DIR) + "/quillmar-text-field-fixture", out_}, options);
    (void)process_.read_line(30s);  // "ready <pid>" once the window is shown
  }
  ~TextField() {
    process_.end();
    std::filesystem::remove(out_);
  }
  pid_t pid() const { return process_.pid(); }
  std::string text() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  static inline int count_ = 0;
  std::string out_;
  test_support::HelperProcess process_;
};

bool active_is(platform::FocusSystem& focus, pid_t pid) {
  auto w = focus.active_window();
  return w && *w && focus.window_pid(*w) == static_cast<std::uint32_t>(pid);
}

class XInject {
 public:
  XInject() : d_(XOpenDisplay(nullptr)) {}
  ~XInject() {
    if (d_) XCloseDisplay(d_);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

TEST(X11Keys, InjectedChordIsSeenWithLeftAndRightApart) {
  REQUIRE_DISPLAY();
  std::mutex mu;
  std::vector<platform::KeyEvent> seen;
  platform::KeyListenerCallbacks cb;
  cb.on_key = [&](const platform::KeyEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  };
  auto listener = platform::linux_impl::start_key_listener(cb);
  ASSERT_TRUE(listener.ok()) << listener.message();
  XInject x;
  x.key(XK_Control_R, true);
  x.key(XK_Control_R, false);
  x.key(XK_Control_L, true);
  x.key(XK_Control_L, false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 4;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0].key, vk::RControl);
  EXPECT_TRUE(seen[0].down);
  EXPECT_EQ(seen[1].key, vk::RControl);
  EXPECT_FALSE(seen[1].down);
  EXPECT_EQ(seen[2].key, vk::LControl);
}

TEST(X11Keys, ChordMatcherOnTheRealListener) {
  REQUIRE_DISPLAY();
  auto b = parse_chord_bindings({"ControlRight", "ShiftRight"}, {"ControlRight", "ShiftRight", "Space"});
  auto matcher = ChordMatcher::build(chord_list(*b), platform::linux_impl::start_key_listener);
  ASSERT_TRUE(matcher.ok()) << matcher.message();
  XInject x;
  x.key(XK_Control_R, true);
  x.key(XK_Shift_R, true);
  auto pressed = (*matcher)->events().recv_for(3s);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->kind, ChordEventKind::Pressed);
  EXPECT_EQ(pressed->chord, ChordKind::PushToTalk);
  x.key(XK_space, true);  // one key event: push-to-talk ends, toggle-to-talk starts, one time stamp
  auto released = (*matcher)->events().recv_for(3s);
  auto toggled = (*matcher)->events().recv_for(3s);
  ASSERT_TRUE(released && toggled);
  EXPECT_EQ(released->kind, ChordEventKind::Released);
  EXPECT_EQ(toggled->chord, ChordKind::ToggleToTalk);
  EXPECT_EQ(released->stamp, toggled->stamp);
  x.key(XK_space, false);
  x.key(XK_Shift_R, false);
  x.key(XK_Control_R, false);
}

TEST(X11Focus, CaptureAndActivationOfRealWindows) {
  REQUIRE_DISPLAY();
  auto p = linux_platform();
  TextField first;
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(eventually([&] { return active_is(*p.focus, first.pid()); }));
  auto snapshot = capture_foreground_focus(p);
  ASSERT_TRUE(snapshot.ok()) << snapshot.message();
  EXPECT_EQ(snapshot->pid, first.pid());
  EXPECT_EQ(snapshot->bundle_id, "quillmar-text-field-fixture");
  EXPECT_EQ(snapshot->role, "Quillmar-text-field-fixture");

  TextField second;
  ASSERT_TRUE(eventually([&] { return active_is(*p.focus, second.pid()); }));
  ASSERT_TRUE(activate_process_window(*p.focus, first.pid()).ok());
  EXPECT_TRUE(active_is(*p.focus, first.pid()));
  auto none = activate_process_window(*p.focus, 999999);
  EXPECT_EQ(none.message(), "No visible top-level window for PID 999999");
}

// An activation waits up to a second for the window manager; the focus questions of other threads (the hotkey
// dispatcher's capture, which the event loop may be waiting on) are answered meanwhile.
TEST(X11Focus, QuestionsAreAnsweredWhileAnActivationWaits) {
  REQUIRE_DISPLAY();
  auto focus = platform::linux_impl::make_focus_system();
  ASSERT_TRUE(focus->active_window().ok());
  std::atomic<bool> activation_done{false};
  std::thread activation([&] {
    auto refused = focus->request_activation(0x7fffff0);  // no such window: it never becomes active
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(),
              "_NET_ACTIVE_WINDOW request failed for window 0x7fffff0 — Windows foreground-lock may have denied the "
              "activation.");
    activation_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(focus->active_window().ok());
  EXPECT_FALSE(activation_done.load()) << "the question waited for the whole activation";
  activation.join();
}

// The window system words what the capture cannot get. The root window's active-window property is pointed, for
// the length of the case, at no window and at a window that announces no process (never mapped, so the window
// manager leaves it alone), then put back.
TEST(X11Focus, CaptureFailuresAreWordedByTheWindowSystem) {
  REQUIRE_DISPLAY();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  auto set_active = [&](Window w) {
    XChangeProperty(d, root, active_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    XSync(d, False);
  };
  Window saved = None;
  {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, active_atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
      saved = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
  }
  Window bare = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);

  auto focus = platform::linux_impl::make_focus_system();
  auto processes = platform::linux_impl::make_proc_process_table();
  struct Case {
    Window active;
    const char* error;
  } cases[] = {
      {None,
       "_NET_ACTIVE_WINDOW returned no window — the desktop has no focused window (secure attention sequence, lock "
       "screen, or no user session)."},
      {bare, "_NET_WM_PID returned PID 0 for the foreground window"},
  };
  for (const auto& c : cases) {
    set_active(c.active);
    auto captured = capture_foreground_focus(*focus, *processes);
    ASSERT_FALSE(captured.ok());
    EXPECT_EQ(captured.message(), c.error);
  }
  set_active(saved);
  XDestroyWindow(d, bare);
  XCloseDisplay(d);
}

// Without a display no key event arrives; the input system says how many it took, in its own terms.
TEST(X11Paste, ShortfallIsWordedByTheInputSystem) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  auto input = platform::linux_impl::make_input_synth();
  const std::pair<platform::PasteChord, const char*> cases[] = {
      {platform::PasteChord::CtrlV, "XTestFakeKeyEvent delivered 0 of 4 events — "},
      {platform::PasteChord::CtrlShiftV, "XTestFakeKeyEvent delivered 0 of 6 events — "},
  };
  for (const auto& [chord, start] : cases) {
    auto sent = input->send_paste(chord);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.message(), std::string(start) +
                                  "the input desktop may be locked (secure attention sequence) or a higher-integrity "
                                  "window is intercepting.");
  }
  if (saved) setenv("DISPLAY", restore.c_str(), 1);
  else unsetenv("DISPLAY");
}

TEST(X11Clipboard, LargeContentsSurviveSnapshotAndRestore) {
  REQUIRE_DISPLAY();
  auto clipboard = platform::linux_impl::make_clipboard_system();
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  auto owner = xclip_set("application/x-quillmar-test", big);
  auto saved = snapshot_clipboard(*clipboard);
  ASSERT_TRUE(saved.ok()) << saved.message();
  ASSERT_EQ(saved->items.size(), 1u);
  ASSERT_EQ(saved->items[0][0].target, "application/x-quillmar-test");
  EXPECT_EQ(saved->items[0][0].bytes.size(), big.size());

  auto before = clipboard->change_count();
  auto written = write_clipboard_text(*clipboard, "small");
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_GT(*written, before);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "small");
  ASSERT_TRUE(restore_clipboard(*clipboard, *saved).ok());
  EXPECT_EQ(xclip_get("application/x-quillmar-test"), big);

  // An empty snapshot empties the clipboard.
  ASSERT_TRUE(restore_clipboard(*clipboard, ClipboardSnapshot{}).ok());
  EXPECT_EQ(xclip_get("application/x-quillmar-test"), "");
  auto empty = snapshot_clipboard(*clipboard);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
}

// A clipboard owner of its own that answers one target only after the reader has given up on it, and another
// target at once.
class SlowOwner {
 public:
  SlowOwner() : d_(XOpenDisplay(nullptr)) {
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    slow_ = XInternAtom(d_, "text/x-quillmar-slow", False);
    fast_ = XInternAtom(d_, "text/x-quillmar-fast", False);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  bool owns() { return XGetSelectionOwner(d_, clipboard_) == window_; }

 private:
  void run() {
    while (!stop_) {
      if (!XPending(d_)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != SelectionRequest) continue;
      const auto& r = ev.xselectionrequest;
      XSelectionEvent n{};
      n.type = SelectionNotify;
      n.requestor = r.requestor;
      n.selection = r.selection;
      n.target = r.target;
      n.time = r.time;
      n.property = r.property;
      if (r.target == targets_) {
        long list[] = {static_cast<long>(targets_), static_cast<long>(slow_), static_cast<long>(fast_)};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
      } else {
        std::string data = r.target == slow_ ? "slow contents" : "fast contents";
        // Halfway between the reader's limit and the fast target's limit (its request comes when the reader gives
        // up, and waits for this answer): either side holds on a busy machine.
        if (r.target == slow_) std::this_thread::sleep_for(2150ms);
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      }
      XEvent reply{};
      reply.xselection = n;
      XSendEvent(d_, n.requestor, False, 0, &reply);
      XFlush(d_);
      // The late answer lands on its own, before the waiting request for the next target is taken up.
      if (r.target == slow_) std::this_thread::sleep_for(200ms);
    }
  }

  Display* d_;
  Atom clipboard_, targets_, slow_, fast_;
  Window window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(X11Clipboard, LateAnswerForATargetGivenUpOnIsNotTakenForTheNextOne) {
  REQUIRE_DISPLAY();
  SlowOwner owner;
  ASSERT_TRUE(owner.owns());
  auto clipboard = platform::linux_impl::make_clipboard_system();
  auto saved = clipboard->read_all();
  ASSERT_TRUE(saved.ok()) << saved.message();
  std::string fast = "fast contents";
  std::vector<platform::ClipboardData> expected = {{"text/x-quillmar-fast", {fast.begin(), fast.end()}}};
  EXPECT_EQ(*saved, expected);
}

TEST(X11Clipboard, ChangeCountIncludesEveryChangeTheServerHasMade) {
  REQUIRE_DISPLAY();
  auto clipboard = platform::linux_impl::make_clipboard_system();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = XInternAtom(other, "CLIPBOARD", False);
  // The paste decides on this count whether to restore: a change the server has already made must be in it, or
  // the restore would overwrite what another program has just copied.
  for (int i = 0; i < 20; ++i) {
    auto before = clipboard->change_count();
    XSetSelectionOwner(other, selection, i % 2 ? w : None, CurrentTime);
    XSync(other, False);
    EXPECT_GT(clipboard->change_count(), before) << "change " << i;
  }
  XDestroyWindow(other, w);
  XCloseDisplay(other);
}

// A client that fetches the clipboard by hand, so that it can give up on a transfer in pieces half-way.
class RawRequestor {
 public:
  RawRequestor() : d_(XOpenDisplay(nullptr)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    prop_ = XInternAtom(d_, "QM_TEST_PROP", False);
  }
  ~RawRequestor() {
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  // Asks for a target and answers the type of the reply's property (INCR for contents sent in pieces), leaving
  // the property in place.
  std::string ask(const char* target) {
    XConvertSelection(d_, clipboard_, XInternAtom(d_, target, False), prop_, w_, CurrentTime);
    XFlush(d_);
    XEvent ev;
    if (!next([](const XEvent& e) { return e.type == SelectionNotify; }, &ev) || ev.xselection.property == None)
      return "";
    auto [type, bytes] = take(False);
    return type;
  }
  // Takes an INCR transfer from its start to its end.
  std::string read_pieces() {
    std::string out;
    XDeleteProperty(d_, w_, prop_);
    XFlush(d_);
    for (;;) {
      XEvent ev;
      Atom prop = prop_;
      if (!next([prop](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
          },
                &ev))
        return out + "<timed out>";
      auto [type, bytes] = take(True);
      XFlush(d_);
      if (bytes.empty()) return out;
      out += bytes;
    }
  }

 private:
  template <class P>
  bool next(P pred, XEvent* out) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(d_)) {
        XNextEvent(d_, out);
        if (pred(*out)) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::pair<std::string, std::string> take(Bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, prop_, 0, 0x1FFFFFFF, remove, AnyPropertyType, &type, &format, &count, &after, &data);
    std::string bytes = format == 8 && data ? std::string(reinterpret_cast<char*>(data), count) : "";
    if (data) XFree(data);
    char* name = type != None ? XGetAtomName(d_, type) : nullptr;
    std::string type_name = name ? name : "";
    if (name) XFree(name);
    return {type_name, bytes};
  }

  Display* d_;
  Window w_;
  Atom clipboard_, prop_;
};

TEST(X11Clipboard, TransferInPiecesGivenUpOnDoesNotServeALaterRequest) {
  REQUIRE_DISPLAY();
  auto clipboard = platform::linux_impl::make_clipboard_system();
  const std::string target = "application/x-quillmar-test";
  std::string first(300000, 'a'), second(300000, 'b');
  ASSERT_TRUE(clipboard->write({{target, {first.begin(), first.end()}}}).ok());
  RawRequestor requestor;
  ASSERT_EQ(requestor.ask(target.c_str()), "INCR");  // and never takes the pieces

  ASSERT_TRUE(clipboard->write({{target, {second.begin(), second.end()}}}).ok());
  ASSERT_EQ(requestor.ask(target.c_str()), "INCR");
  auto got = requestor.read_pieces();
  EXPECT_EQ(got.size(), second.size());
  EXPECT_TRUE(got == second) << "got the contents of the earlier transfer: " << got.substr(0, 8);
}

TEST(X11Paste, TypesIntoTheFieldAndPutsThePreviousClipboardBack) {
  REQUIRE_DISPLAY();
  auto p = linux_platform();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-not-really-an-image", 32);
  struct Case {
    std::string target, bytes, text;
  } cases[] = {
      {"UTF8_STRING", "what I had copied", "dictated text"},
      {"image/png", png, "über straße"},
  };
  for (const auto& c : cases) {
    TextField target;
    ASSERT_TRUE(eventually([&] { return active_is(*p.focus, target.pid()); }));
    TextField other;  // takes the focus; the paste must bring the target back
    ASSERT_TRUE(eventually([&] { return active_is(*p.focus, other.pid()); }));
    auto owner = xclip_set(c.target, c.bytes);
    auto focus = FocusSnapshot{target.pid(), "quillmar-text-field-fixture", std::nullopt};
    auto res = paste_final_text(c.text, focus, p);
    ASSERT_TRUE(res.ok()) << res.message();
    EXPECT_TRUE(*res);
    EXPECT_TRUE(eventually([&] { return target.text() == c.text; })) << "field holds: " << target.text();
    EXPECT_EQ(other.text(), "");
    EXPECT_EQ(xclip_get(c.target), c.bytes) << c.target;
  }
}

TEST(X11Paste, ClipboardChangedDuringTheWaitIsLeftAlone) {
  REQUIRE_DISPLAY();
  auto p = linux_platform();
  TextField target;
  ASSERT_TRUE(eventually([&] { return active_is(*p.focus, target.pid()); }));
  auto first_copy = xclip_set("UTF8_STRING", "before");
  test_support::HelperProcess newer;
  std::thread other([&newer] {
    std::this_thread::sleep_for(350ms);  // inside the 400 ms after the keys
    newer = xclip_set("UTF8_STRING", "newer");
  });
  ::testing::internal::CaptureStderr();
  auto res = paste_final_text("pasted", {target.pid(), std::nullopt, std::nullopt}, p);
  auto err = ::testing::internal::GetCapturedStderr();
  other.join();
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_TRUE(*res);
  EXPECT_EQ(err, std::string(kRestoreSkippedLine) + "\n");
  EXPECT_EQ(xclip_get("UTF8_STRING"), "newer");
  EXPECT_TRUE(eventually([&] { return target.text() == "pasted"; }));
}

}  // namespace
}  // namespace quillmar::dictation
