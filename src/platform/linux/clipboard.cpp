#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/x11_display.h"

namespace quillmar::platform::linux_impl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kIncrChunk = 128 * 1024;  // larger contents go out in pieces (INCR)
constexpr auto kReplyLimit = std::chrono::milliseconds(1500);
// A transfer in pieces whose requestor has not asked for the next piece this long is dropped with its copy.
constexpr auto kTransferIdleLimit = std::chrono::seconds(10);

bool is_meta_target(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// Waits for an event matching `pred` on `d`, at most until `until`.
bool wait_event(Display* d, XEvent* out, const std::function<bool(const XEvent&)>& pred, Clock::time_point until) {
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (pred(ev)) {
        *out = ev;
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

class X11Clipboard : public ClipboardSystem {
 public:
  ~X11Clipboard() override {
    if (loop_.joinable()) {
      {
        std::lock_guard lock(mu_);
        quit_ = true;
      }
      wake();
      loop_.join();
    }
    if (server_) x11::close_display(server_);
    if (reader_) x11::close_display(reader_);
    if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
  }

  std::int64_t change_count() override {
    if (!start()) return 0;
    auto result = std::make_shared<std::promise<std::int64_t>>();
    auto future = result->get_future();
    post([this, result] {
      // After a round trip, the notice of every owner change the server made before it has been read.
      XSync(server_, False);
      drain_events();
      std::lock_guard lock(mu_);
      result->set_value(counter_);
    });
    return future.get();
  }

  Result<std::vector<ClipboardData>> read_all() override {
    if (auto s = start(); !s) return s.error();
    std::lock_guard lock(reader_mu_);
    Display* d = reader_;
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    if (XGetSelectionOwner(d, clipboard) == None) return std::vector<ClipboardData>{};
    Atom targets_atom = XInternAtom(d, "TARGETS", False);
    auto targets = convert(targets_atom);
    if (!targets)
      return Error{"XConvertSelection(CLIPBOARD, TARGETS) got no answer after " +
                   std::to_string(kReplyLimit.count()) + " ms. The clipboard owner is not responding."};
    std::vector<ClipboardData> out;
    if (targets->format != 32) return out;
    std::vector<Atom> atoms;
    for (std::size_t i = 0; i + sizeof(long) <= targets->bytes.size(); i += sizeof(long)) {
      long v;
      std::memcpy(&v, targets->bytes.data() + i, sizeof v);
      atoms.push_back(static_cast<Atom>(v));
    }
    for (Atom a : atoms) {
      char* raw = XGetAtomName(d, a);
      x11::take_error(d);
      if (!raw) continue;
      std::string name = raw;
      XFree(raw);
      if (is_meta_target(name)) continue;
      bool seen = false;
      for (const auto& e : out) seen = seen || e.target == name;
      if (seen) continue;
      auto data = convert(a);
      // Only byte-formatted contents can be served back exactly as they came.
      if (!data || data->format != 8) continue;
      out.push_back({name, std::move(data->bytes)});
    }
    return out;
  }

  Result<std::int64_t> write(std::vector<ClipboardData> contents) override {
    if (auto s = start(); !s) return s.error();
    auto result = std::make_shared<std::promise<Result<std::int64_t>>>();
    auto future = result->get_future();
    post([this, result, contents = std::move(contents)]() mutable { result->set_value(take(std::move(contents))); });
    return future.get();
  }

  bool wait_until_served(std::chrono::milliseconds limit) override {
    if (!start()) return false;
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !owning_ || served_generation_ == generation_; });
  }

 private:
  struct Converted {
    int format = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    std::uint64_t generation = 0;
    Clock::time_point touched = Clock::now();
  };

  Result<void> start() {
    std::lock_guard lock(start_mu_);
    if (started_) return {};
    auto s = x11::open_display();
    if (!s) return s.error();
    auto r = x11::open_display();
    if (!r) {
      x11::close_display(*s);
      return r.error();
    }
    server_ = *s;
    reader_ = *r;
    // A start that fails is tried again by the next call: it must not leave its two connections behind.
    auto fail = [this](std::string text) -> Result<void> {
      x11::close_display(server_);
      x11::close_display(reader_);
      server_ = reader_ = nullptr;
      return Error{std::move(text)};
    };
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(server_, &ev, &err)) return fail("the X server has no XFixes extension");
    fixes_event_ = ev;
    Window root = DefaultRootWindow(server_);
    window_ = XCreateSimpleWindow(server_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(server_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(server_, "CLIPBOARD", False);
    targets_ = XInternAtom(server_, "TARGETS", False);
    timestamp_ = XInternAtom(server_, "TIMESTAMP", False);
    incr_ = XInternAtom(server_, "INCR", False);
    utf8_ = XInternAtom(server_, "UTF8_STRING", False);
    text_ = XInternAtom(server_, "TEXT", False);
    stamp_prop_ = XInternAtom(server_, "QUILLMAR_TIME", False);
    XFixesSelectSelectionInput(server_, root, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(server_, False);
    reader_window_ = XCreateSimpleWindow(reader_, DefaultRootWindow(reader_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(reader_, reader_window_, PropertyChangeMask);
    reader_prop_ = XInternAtom(reader_, "QUILLMAR_CLIP", False);
    reader_incr_ = XInternAtom(reader_, "INCR", False);
    reader_clipboard_ = XInternAtom(reader_, "CLIPBOARD", False);
    XSync(reader_, False);
    if (pipe(wake_) != 0) {
      wake_[0] = wake_[1] = -1;
      return fail("pipe failed");
    }
    loop_ = std::thread([this] { run(); });
    started_ = true;
    return {};
  }

  void wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void run() {
    for (;;) {
      drain_events();
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (quit_) return;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      drain_events();
      {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        std::erase_if(transfers_, [now](const Transfer& t) { return now - t.touched > kTransferIdleLimit; });
      }
      pollfd fds[2] = {{ConnectionNumber(server_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, 200);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
      }
    }
  }

  void drain_events() {
    while (XPending(server_)) {
      XEvent ev;
      XNextEvent(server_, &ev);
      handle(ev);
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      std::lock_guard lock(mu_);
      ++counter_;
      cv_.notify_all();
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      std::lock_guard lock(mu_);
      owning_ = false;
      cv_.notify_all();
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      continue_transfer(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  Time server_time() {
    XChangeProperty(server_, window_, stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    Atom prop = stamp_prop_;
    Window w = window_;
    auto pred = [prop, w](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop;
    };
    // Other events met on the way are handled, not lost. The wait polls, so that the limit holds even when no
    // event comes at all.
    XFlush(server_);
    auto until = Clock::now() + kReplyLimit;
    for (;;) {
      while (XPending(server_)) {
        XNextEvent(server_, &ev);
        if (pred(ev)) return ev.xproperty.time;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return CurrentTime;
      pollfd fd{ConnectionNumber(server_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  Result<std::int64_t> take(std::vector<ClipboardData> contents) {
    Time t = server_time();
    std::vector<Atom> atoms;
    for (const auto& c : contents) atoms.push_back(XInternAtom(server_, c.target.c_str(), False));
    if (contents.empty()) {
      XSetSelectionOwner(server_, clipboard_, None, t);
    } else {
      {
        std::lock_guard lock(mu_);
        owned_ = std::move(contents);
        owned_atoms_ = std::move(atoms);
        own_time_ = t;
        ++generation_;
        owning_ = true;
      }
      XSetSelectionOwner(server_, clipboard_, window_, t);
      if (XGetSelectionOwner(server_, clipboard_) != window_) {
        std::lock_guard lock(mu_);
        owning_ = false;
        return Error{"XSetSelectionOwner(CLIPBOARD) failed: another client kept the clipboard"};
      }
    }
    // The owner-change notice of this very change is counted before the count is answered.
    XSync(server_, False);
    drain_events();
    std::lock_guard lock(mu_);
    return counter_;
  }

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = r.display;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    Atom prop = r.property == None ? r.target : r.property;
    std::unique_lock lock(mu_);
    if (owning_ && r.selection == clipboard_) {
      if (r.target == targets_) {
        std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
        for (Atom a : owned_atoms_) list.push_back(static_cast<long>(a));
        XChangeProperty(server_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        n.property = prop;
      } else if (r.target == timestamp_) {
        long t = static_cast<long>(own_time_);
        XChangeProperty(server_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        n.property = prop;
      } else {
        for (std::size_t i = 0; i < owned_atoms_.size(); ++i) {
          if (owned_atoms_[i] != r.target) continue;
          const auto& data = owned_[i].bytes;
          Atom type = r.target == text_ ? utf8_ : r.target;
          if (data.size() > kIncrChunk) {
            XSelectInput(server_, r.requestor, PropertyChangeMask);
            long size = static_cast<long>(data.size());
            XChangeProperty(server_, r.requestor, prop, incr_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            // A new request on the same property replaces a transfer its requestor gave up on; continuing that
            // one would hand it the pieces of older contents.
            std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == r.requestor && t.property == prop; });
            transfers_.push_back(Transfer{r.requestor, prop, type, data, 0, generation_});
          } else {
            XChangeProperty(server_, r.requestor, prop, type, 8, PropModeReplace, data.data(),
                            static_cast<int>(data.size()));
            served_generation_ = generation_;
            cv_.notify_all();
          }
          n.property = prop;
          break;
        }
      }
    }
    lock.unlock();
    XSendEvent(server_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(server_);
    x11::take_error(server_);
  }

  void continue_transfer(Window w, Atom prop) {
    std::lock_guard lock(mu_);
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
      XChangeProperty(server_, w, prop, it->type, 8, PropModeReplace, it->data.data() + it->offset,
                      static_cast<int>(n));
      it->offset += n;
      it->touched = Clock::now();
      if (n == 0) {
        if (it->generation == generation_) served_generation_ = generation_;
        cv_.notify_all();
        transfers_.erase(it);
      }
      XFlush(server_);
      x11::take_error(server_);
      return;
    }
  }

  // Reader side: runs on the caller's thread with the reader connection.
  std::optional<Converted> convert(Atom target) {
    Display* d = reader_;
    while (XPending(d)) {
      XEvent stale;
      XNextEvent(d, &stale);
    }
    XDeleteProperty(d, reader_window_, reader_prop_);
    XConvertSelection(d, reader_clipboard_, target, reader_prop_, reader_window_, CurrentTime);
    XFlush(d);
    XEvent ev;
    Window w = reader_window_;
    Atom selection = reader_clipboard_;
    // A late answer to a conversion given up on earlier names its own target: it is not this one's answer.
    auto answers_this = [w, selection, target](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == selection &&
             e.xselection.target == target;
    };
    if (!wait_event(d, &ev, answers_this, Clock::now() + kReplyLimit)) return std::nullopt;
    if (ev.xselection.property == None) return std::nullopt;
    Converted out;
    Atom type = None;
    if (!read_property(&out, &type)) return std::nullopt;
    if (type != reader_incr_) return out;
    // Large contents: each piece arrives as a new value of the property, ended by an empty piece.
    out.bytes.clear();
    Atom prop = reader_prop_;
    for (;;) {
      if (!wait_event(d, &ev,
                      [w, prop](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop &&
                               e.xproperty.state == PropertyNewValue;
                      },
                      Clock::now() + kReplyLimit))
        return std::nullopt;
      Converted piece;
      Atom piece_type = None;
      if (!read_property(&piece, &piece_type)) return std::nullopt;
      if (piece.bytes.empty()) return out;
      out.format = piece.format;
      out.bytes.insert(out.bytes.end(), piece.bytes.begin(), piece.bytes.end());
    }
  }

  bool read_property(Converted* out, Atom* type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(reader_, reader_window_, reader_prop_, 0, 0x1FFFFFFF, True, AnyPropertyType, type,
                                &format, &count, &after, &data);
    x11::take_error(reader_);
    if (rc != Success) return false;
    out->format = format;
    std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    if (data) out->bytes.assign(data, data + count * unit);
    if (data) XFree(data);
    XFlush(reader_);
    return true;
  }

  std::mutex start_mu_;
  bool started_ = false;
  Display* server_ = nullptr;
  Display* reader_ = nullptr;
  int fixes_event_ = 0;
  Window window_ = 0, reader_window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0, text_ = 0, stamp_prop_ = 0;
  Atom reader_prop_ = 0, reader_incr_ = 0, reader_clipboard_ = 0;
  int wake_[2] = {-1, -1};
  std::thread loop_;
  std::mutex reader_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::deque<std::function<void()>> tasks_;
  std::int64_t counter_ = 0;
  bool owning_ = false;
  std::vector<ClipboardData> owned_;
  std::vector<Atom> owned_atoms_;
  Time own_time_ = CurrentTime;
  std::uint64_t generation_ = 0, served_generation_ = 0;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::shared_ptr<ClipboardSystem> make_clipboard_system() { return std::make_shared<X11Clipboard>(); }

}  // namespace quillmar::platform::linux_impl
