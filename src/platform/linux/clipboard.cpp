/*
 * Owns an X11 selection (CLIPBOARD or PRIMARY) and serves its contents to other clients, counts
 * every owner change through XFixes notices, and at exit hands owned contents to a clipboard
 * manager or a keeper process. Reading goes through SelectionReader on a connection of its own;
 * owning and serving run on one loop thread over a second connection. Calls from other threads
 * post tasks to that loop through a wake pipe and wait on a promise. State shared with the loop
 * sits under mu_, and cv_ wakes waiters on owner changes, served transfers, lost ownership and
 * manager answers. The first call that needs the display runs start().
 */
#include "platform/clipboard.h"
#include "platform/linux/platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/clipboard_x11.h"
#include "platform/linux/x11_display.h"

namespace quillmar::platform::linux_impl {
namespace {

using Clock = std::chrono::steady_clock;
// Larger contents go out as INCR: each PropertyDelete from the requestor brings the next piece.
// For example, 300000 bytes go as 131072, 131072 and 37856 bytes, then an empty piece that ends
// the transfer.
constexpr std::size_t kIncrChunk = 128 * 1024;  // larger contents go out in pieces (INCR)
// A transfer in pieces whose requestor has not asked for the next piece this long is dropped with its copy.
constexpr auto kTransferIdleLimit = std::chrono::seconds(10);
// How long the exit waits for a clipboard manager to save the contents (some managers own CLIPBOARD_MANAGER and
// never answer), and for our keeper to take them.
constexpr auto kManagerLimit = std::chrono::milliseconds(2000);

class X11Clipboard : public ClipboardSystem {
 public:
  // Opens nothing: start() connects on first use. The reader is built for the same selection name.
  X11Clipboard(std::string selection, bool keep_at_exit)
      : selection_name_(std::move(selection)), keep_at_exit_(keep_at_exit), reader_(selection_name_) {}

  // quit_ is set under mu_ before the wake, so the loop sees it at its next check. The join comes
  // before the display is closed because the loop thread uses server_.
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
    if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
  }

  // Answers 0 when the display cannot be opened. The work is posted to the loop because only the
  // loop reads server_'s events. future.get() blocks, so this must not be called from inside a
  // posted task.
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

  // The reader uses its own connection and is not routed through the loop; start() is still needed
  // because it opens the reader.
  Result<std::vector<ClipboardData>> read_all() override {
    if (auto s = start(); !s) return s.error();
    return reader_.read_all();
  }

  Result<std::int64_t> write(std::vector<ClipboardData> contents) override {
    if (auto s = start(); !s) return s.error();
    auto result = std::make_shared<std::promise<Result<std::int64_t>>>();
    auto future = result->get_future();
    // take() runs on the loop thread; the contents are moved into the task, not copied.
    post([this, result, contents = std::move(contents)]() mutable { result->set_value(take(std::move(contents))); });
    return future.get();
  }

  bool wait_until_served(std::chrono::milliseconds limit) override {
    if (!start()) return false;
    std::unique_lock lock(mu_);
    // True at once when nothing is owned, and true once a client has received one complete target
    // of the latest write. False after `limit`, or when the display cannot be opened.
    return cv_.wait_for(lock, limit, [&] { return !owning_ || served_generation_ == generation_; });
  }

  // Does nothing for an instance made without keep_at_exit, and opens no connection: an instance
  // that never started has written nothing. The contents are copied under mu_ so that the loop can
  // go on serving them while the hand-over runs.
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
    // Woken by SelectionClear and by the loss of the display connection.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !owning_; });
  }

 private:
  // One INCR transfer in progress, keyed by requestor and property. data is its own copy, so a
  // later write does not change the pieces. generation records which write it serves, and touched
  // is used to drop the transfer when it sits idle.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    std::uint64_t generation = 0;
    Clock::time_point touched = Clock::now();
  };

  // Runs once under start_mu_. Opens two connections: server_ for owning and serving, and the
  // reader's own.
  Result<void> start() {
    std::lock_guard lock(start_mu_);
    if (started_) return {};
    auto s = x11::open_display();
    if (!s) return s.error();
    if (auto r = reader_.open(); !r) {
      x11::close_display(*s);
      return r.error();
    }
    server_ = *s;
    // A start that fails is tried again by the next call: it must not leave its two connections behind.
    auto fail = [this](std::string text) -> Result<void> {
      // Closes both connections and clears server_, so that the next call can retry from scratch.
      x11::close_display(server_);
      reader_.close();
      server_ = nullptr;
      return Error{std::move(text)};
    };
    int ev = 0, err = 0;
    // XFixes supplies the owner-change notices that counter_ counts. ev is the extension's first
    // event code, so a notice arrives as fixes_event_ + XFixesSelectionNotify.
    if (!XFixesQueryExtension(server_, &ev, &err)) return fail("the X server has no XFixes extension");
    fixes_event_ = ev;
    Window root = DefaultRootWindow(server_);
    // An off-screen 1x1 window that is never mapped. It owns the selection and receives the
    // PropertyNotify that server_time() waits for, and the manager's SelectionNotify.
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
    // Every kind of owner change counts: a new owner, and an owner whose window was destroyed or
    // whose client disconnected.
    XFixesSelectSelectionInput(server_, root, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(server_, False);
    // The loop polls this pipe together with the X connection, so posted tasks run at once instead
    // of after the 200 ms poll timeout.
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

  // Each turn handles events, then runs the queued tasks, then handles events again for whatever
  // the tasks caused. It then drops idle transfers and sleeps in poll for up to 200 ms, which also
  // bounds how late an idle transfer is dropped.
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
      // Once lost_ is set, fd -1 makes poll ignore the X connection, so only the pipe or the
      // timeout ends the wait.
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

  // Handles every event already queued without blocking.
  void drain_events() {
    while (XPending(server_)) {
      XEvent ev;
      XNextEvent(server_, &ev);
      handle(ev);
    }
  }

  // counter_ also counts the notice for our own take(). A PropertyDelete means a requestor has
  // read an INCR piece. A SelectionNotify for CLIPBOARD_MANAGER answers our save request, and a
  // None property there means the save failed.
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

  // Fetches a real server timestamp: appending zero bytes to our own property makes the server
  // send a PropertyNotify that carries its time. Falls back to CurrentTime after
  // kSelectionReplyLimit.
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
    auto until = Clock::now() + kSelectionReplyLimit;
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

  // Runs on the loop thread. owned_atoms_[i] is always the atom of owned_[i].
  Result<std::int64_t> take(std::vector<ClipboardData> contents) {
    Time t = server_time();
    std::vector<Atom> atoms;
    for (const auto& c : contents) atoms.push_back(XInternAtom(server_, c.target.c_str(), False));
    if (contents.empty()) {
      // With an empty list the selection is released to None; owned_ is left as it was.
      XSetSelectionOwner(server_, clipboard_, None, t);
    } else {
      {
        // The new state is set before XSetSelectionOwner, so a request that arrives right after
        // the change is served the new contents. The generation bump makes wait_until_served wait
        // for this write; for example, generation goes from 3 to 4 while served_generation_ stays
        // 3 until a fetch.
        std::lock_guard lock(mu_);
        owned_ = std::move(contents);
        owned_atoms_ = std::move(atoms);
        own_time_ = t;
        ++generation_;
        owning_ = true;
      }
      XSetSelectionOwner(server_, clipboard_, window_, t);
      // XSetSelectionOwner reports no failure (the server ignores it when the time is older than
      // the last change), so ownership is checked by asking the server.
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

  // A SelectionNotify is always sent, with property None when the request is refused, so that the
  // requestor does not wait forever. A requestor that names no property gets the target atom as
  // its property.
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
    // The lock is released before the event goes out to the requestor.
    lock.unlock();
    XSendEvent(server_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(server_);
    x11::take_error(server_);
  }

  // One target of what we own into the requestor's property; false when it is not offered. With mu_ held.
  bool put_target(Window requestor, Atom target, Atom prop) {
    // TARGETS lists the three meta targets first, then every owned target. Format-32 data is
    // passed as an array of long.
    if (target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                                static_cast<long>(multiple_)};
      for (Atom a : owned_atoms_) list.push_back(static_cast<long>(a));
      XChangeProperty(server_, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      // own_time_ is the time used to take the selection.
      long t = static_cast<long>(own_time_);
      XChangeProperty(server_, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                      1);
      return true;
    }
    for (std::size_t i = 0; i < owned_atoms_.size(); ++i) {
      if (owned_atoms_[i] != target) continue;
      const auto& data = owned_[i].bytes;
      // A TEXT request is answered with type UTF8_STRING.
      Atom type = target == text_ ? utf8_ : target;
      if (data.size() > kIncrChunk) {
        // Selecting PropertyChangeMask on the requestor's window makes its deletes reach us, which
        // drives continue_transfer(). The INCR property holds the total size.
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
        // A complete single-property answer counts as serving the current write.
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
    // Reads the whole pair list; a list whose format is not 32, or whose entry count is empty or
    // odd, is refused.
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
      // A nested MULTIPLE is refused, like any target that put_target does not offer.
      if (into == None || target == multiple_ || !put_target(requestor, target, into)) pairs[i + 1] = None;
    }
    // The pairs are written back into the same property with the requestor's type, with refused
    // pairs now None.
    XChangeProperty(server_, requestor, prop, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  // The ICCCM clipboard-manager hand-over: ask the owner of CLIPBOARD_MANAGER to save our targets; it fetches
  // them from us (served by the loop meanwhile) and answers with a property, or None when it failed.
  bool hand_to_manager() {
    // The request is made on the loop; the wait happens on the calling thread, so the loop goes on
    // serving the manager's fetches meanwhile. The result is false when there is no manager, no
    // answer within kManagerLimit, or an answer of None.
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
        // Reset before asking, so that an answer left over from an earlier request is not taken.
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

  // A PropertyDelete that matches no transfer is ignored.
  void continue_transfer(Window w, Atom prop) {
    std::lock_guard lock(mu_);
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
      XChangeProperty(server_, w, prop, it->type, 8, PropModeReplace, it->data.data() + it->offset,
                      static_cast<int>(n));
      it->offset += n;
      it->touched = Clock::now();
      // An n of 0 means the empty end piece was just written. Only a transfer of the current
      // generation marks that write as served.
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

  const std::string selection_name_;
  const bool keep_at_exit_;
  std::mutex start_mu_;
  bool started_ = false;
  Display* server_ = nullptr;
  SelectionReader reader_;  // reads on a connection of its own
  int fixes_event_ = 0;
  Window window_ = 0;
  // Interned once in start().
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0, text_ = 0, stamp_prop_ = 0;
  Atom multiple_ = 0, manager_ = 0, save_targets_ = 0, save_prop_ = 0;
  // Read and write ends of the wake pipe; -1 until start() creates them.
  int wake_[2] = {-1, -1};
  std::thread loop_;

  // Guards the fields below it, which both the loop and callers touch.
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::deque<std::function<void()>> tasks_;
  // Owner-change notices seen since start(); change_count() and write() answer it.
  std::int64_t counter_ = 0;
  // Set by take(). Cleared by SelectionClear, by a failed take, or by the loss of the display
  // connection.
  bool owning_ = false;
  bool lost_ = false;                     // the display connection is gone
  std::optional<bool> manager_answer_;  // the clipboard manager's answer to our save request
  std::vector<ClipboardData> owned_;
  std::vector<Atom> owned_atoms_;
  Time own_time_ = CurrentTime;
  // generation_ goes up with each non-empty write; served_generation_ catches up once a client
  // receives one complete target of that write.
  std::uint64_t generation_ = 0, served_generation_ = 0;
  std::vector<Transfer> transfers_;
};

}  // namespace

// Only the CLIPBOARD instance keeps its contents after exit.
std::shared_ptr<ClipboardSystem> make_clipboard_system() { return std::make_shared<X11Clipboard>("CLIPBOARD", true); }

std::shared_ptr<ClipboardSystem> make_primary_selection() { return std::make_shared<X11Clipboard>("PRIMARY", false); }

// The keeper process's body. It exits with 2 when the contents cannot be read, 0 when there is
// nothing to keep, and 1 when it cannot take the clipboard.
int run_clipboard_keeper() {
  auto contents = read_keeper_contents(0);
  if (!contents) return 2;
  if (contents->empty()) return 0;
  // Built without keep_at_exit, so the keeper never hands its contents on again.
  X11Clipboard clipboard("CLIPBOARD", false);
  if (!clipboard.write(std::move(*contents))) return 1;
  (void)!::write(1, "1", 1);
  close(1);
  // Blocks until another client takes the selection or the display goes away.
  clipboard.wait_until_lost();
  return 0;
}

}  // namespace quillmar::platform::linux_impl
