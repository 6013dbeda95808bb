#include "platform/clipboard.h"
#include "platform/linux/platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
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
// How long the exit waits for a clipboard manager to save the contents (some managers own CLIPBOARD_MANAGER and
// never answer), and for our keeper to take them.
constexpr auto kManagerLimit = std::chrono::milliseconds(2000);
constexpr int kKeeperLimitMs = 3000;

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
  X11Clipboard(std::string selection, bool keep_at_exit)
      : selection_name_(std::move(selection)), keep_at_exit_(keep_at_exit) {}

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
    if (XGetSelectionOwner(d, reader_clipboard_) == None) return std::vector<ClipboardData>{};
    Atom targets_atom = XInternAtom(d, "TARGETS", False);
    auto targets = convert(targets_atom);
    if (!targets)
      return Error{"XConvertSelection(" + selection_name_ + ", TARGETS) got no answer after " +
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

  void keep_after_exit() override {
    if (!keep_at_exit_) return;
    {
      std::lock_guard lock(start_mu_);
      if (!started_) return;
    }
    std::vector<ClipboardData> contents;
    {
      std::lock_guard lock(mu_);
      if (!owning_) return;
      contents = owned_;
    }
    if (hand_to_manager()) return;
    hand_to_keeper(contents);
  }

  // Until another client takes the selection, or the display goes away.
  void wait_until_lost() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !owning_; });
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
    clipboard_ = XInternAtom(server_, selection_name_.c_str(), False);
    multiple_ = XInternAtom(server_, "MULTIPLE", False);
    manager_ = XInternAtom(server_, "CLIPBOARD_MANAGER", False);
    save_targets_ = XInternAtom(server_, "SAVE_TARGETS", False);
    save_prop_ = XInternAtom(server_, "QUILLMAR_SAVE", False);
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
    reader_clipboard_ = XInternAtom(reader_, selection_name_.c_str(), False);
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
      pollfd fds[2] = {{lost_ ? -1 : ConnectionNumber(server_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, 200);
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // The display went away: nothing is owned or served any more (a keeper ends then).
        std::lock_guard lock(mu_);
        lost_ = true;
        owning_ = false;
        cv_.notify_all();
      }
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
    } else if (ev.type == SelectionNotify && ev.xselection.selection == manager_) {
      std::lock_guard lock(mu_);
      manager_answer_ = ev.xselection.property != None;
      cv_.notify_all();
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
        return Error{"XSetSelectionOwner(" + selection_name_ + ") failed: another client kept the clipboard"};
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
      if (r.target == multiple_) {
        // Clipboard managers fetch every target in one request.
        if (r.property != None && put_multiple(r.requestor, r.property)) n.property = r.property;
      } else if (put_target(r.requestor, r.target, prop)) {
        n.property = prop;
      }
    }
    lock.unlock();
    XSendEvent(server_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(server_);
    x11::take_error(server_);
  }

  // One target of what we own into the requestor's property; false when it is not offered. With mu_ held.
  bool put_target(Window requestor, Atom target, Atom prop) {
    if (target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                                static_cast<long>(multiple_)};
      for (Atom a : owned_atoms_) list.push_back(static_cast<long>(a));
      XChangeProperty(server_, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      long t = static_cast<long>(own_time_);
      XChangeProperty(server_, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                      1);
      return true;
    }
    for (std::size_t i = 0; i < owned_atoms_.size(); ++i) {
      if (owned_atoms_[i] != target) continue;
      const auto& data = owned_[i].bytes;
      Atom type = target == text_ ? utf8_ : target;
      if (data.size() > kIncrChunk) {
        XSelectInput(server_, requestor, PropertyChangeMask);
        long size = static_cast<long>(data.size());
        XChangeProperty(server_, requestor, prop, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                        1);
        // A new request on the same property replaces a transfer its requestor gave up on; continuing that
        // one would hand it the pieces of older contents.
        std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
        transfers_.push_back(Transfer{requestor, prop, type, data, 0, generation_});
      } else {
        XChangeProperty(server_, requestor, prop, type, 8, PropModeReplace, data.data(), static_cast<int>(data.size()));
        served_generation_ = generation_;
        cv_.notify_all();
      }
      return true;
    }
    return false;
  }

  // The requestor's property holds (target, property) pairs; a pair that cannot be served gets None as its
  // property. With mu_ held.
  bool put_multiple(Window requestor, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(server_, requestor, prop, 0, 0x1FFFFFFF, False, AnyPropertyType, &type, &format,
                                &count, &after, &data);
    x11::take_error(server_);
    if (rc != Success || !data) return false;
    std::vector<long> pairs;
    if (format == 32) pairs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
    if (pairs.empty() || pairs.size() % 2) return false;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      auto target = static_cast<Atom>(pairs[i]);
      auto into = static_cast<Atom>(pairs[i + 1]);
      if (into == None || target == multiple_ || !put_target(requestor, target, into)) pairs[i + 1] = None;
    }
    XChangeProperty(server_, requestor, prop, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  // The ICCCM clipboard-manager hand-over: ask the owner of CLIPBOARD_MANAGER to save our targets; it fetches
  // them from us (served by the loop meanwhile) and answers with a property, or None when it failed.
  bool hand_to_manager() {
    auto asked = std::make_shared<std::promise<bool>>();
    auto future = asked->get_future();
    post([this, asked] {
      if (XGetSelectionOwner(server_, manager_) == None) {
        asked->set_value(false);
        return;
      }
      std::vector<long> list;
      {
        std::lock_guard lock(mu_);
        for (Atom a : owned_atoms_) list.push_back(static_cast<long>(a));
        manager_answer_.reset();
      }
      XChangeProperty(server_, window_, save_prop_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      XConvertSelection(server_, manager_, save_targets_, save_prop_, window_, server_time());
      XFlush(server_);
      asked->set_value(true);
    });
    if (!future.get()) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kManagerLimit, [&] { return manager_answer_.has_value(); });
    return manager_answer_.value_or(false);
  }

  // No manager: a detached process of ours (this program with the keeper argument) takes the contents over.
  static void hand_to_keeper(const std::vector<ClipboardData>& contents) {
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return;
    exe[len] = 0;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours (sockets, the backend's pipes) may live on in it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A session of its own: it outlives us and our process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {exe, const_cast<char*>(kClipboardKeeperArgument), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (rc == 0) {
      // A keeper that dies early must not end us with SIGPIPE; we are ending anyway.
      signal(SIGPIPE, SIG_IGN);
      std::string blob;
      for (const auto& c : contents) {
        auto n = static_cast<std::uint32_t>(c.target.size());
        auto m = static_cast<std::uint64_t>(c.bytes.size());
        blob.append(reinterpret_cast<const char*>(&n), sizeof n).append(c.target);
        blob.append(reinterpret_cast<const char*>(&m), sizeof m).append(c.bytes.begin(), c.bytes.end());
      }
      for (std::size_t off = 0; off < blob.size();) {
        ssize_t w = ::write(in[1], blob.data() + off, blob.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      close(in[1]);
      // Until it holds the clipboard: leaving earlier would drop the contents in between.
      pollfd fd{out[0], POLLIN, 0};
      char ack = 0;
      if (poll(&fd, 1, kKeeperLimitMs) > 0) (void)!read(out[0], &ack, 1);
    } else {
      close(in[1]);
    }
    close(out[0]);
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

  const std::string selection_name_;
  const bool keep_at_exit_;
  std::mutex start_mu_;
  bool started_ = false;
  Display* server_ = nullptr;
  Display* reader_ = nullptr;
  int fixes_event_ = 0;
  Window window_ = 0, reader_window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0, text_ = 0, stamp_prop_ = 0;
  Atom multiple_ = 0, manager_ = 0, save_targets_ = 0, save_prop_ = 0;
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
  bool lost_ = false;                     // the display connection is gone
  std::optional<bool> manager_answer_;  // the clipboard manager's answer to our save request
  std::vector<ClipboardData> owned_;
  std::vector<Atom> owned_atoms_;
  Time own_time_ = CurrentTime;
  std::uint64_t generation_ = 0, served_generation_ = 0;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::shared_ptr<ClipboardSystem> make_clipboard_system() { return std::make_shared<X11Clipboard>("CLIPBOARD", true); }

std::shared_ptr<ClipboardSystem> make_primary_selection() { return std::make_shared<X11Clipboard>("PRIMARY", false); }

int run_clipboard_keeper() {
  std::string blob;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    blob.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<ClipboardData> contents;
  std::size_t off = 0;
  auto take = [&](void* out, std::size_t n) {
    if (blob.size() - off < n) return false;
    std::memcpy(out, blob.data() + off, n);
    off += n;
    return true;
  };
  while (off < blob.size()) {
    std::uint32_t name_len = 0;
    std::uint64_t data_len = 0;
    ClipboardData c;
    if (!take(&name_len, sizeof name_len) || blob.size() - off < name_len) return 2;
    c.target.assign(blob, off, name_len);
    off += name_len;
    if (!take(&data_len, sizeof data_len) || blob.size() - off < data_len) return 2;
    c.bytes.assign(blob.begin() + static_cast<std::ptrdiff_t>(off), blob.begin() + static_cast<std::ptrdiff_t>(off + data_len));
    off += data_len;
    contents.push_back(std::move(c));
  }
  blob = {};
  if (contents.empty()) return 0;
  X11Clipboard clipboard("CLIPBOARD", false);
  if (!clipboard.write(std::move(contents))) return 1;
  (void)!::write(1, "1", 1);
  close(1);
  clipboard.wait_until_lost();
  return 0;
}

}  // namespace quillmar::platform::linux_impl
