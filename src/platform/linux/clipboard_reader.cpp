/*
 * Reads every byte-formatted target of one X selection over a private display connection and an
 * unmapped 1x1 window. read_all asks the owner for TARGETS, decodes the atom list, then calls
 * convert once per remaining target. convert issues XConvertSelection into the window's property,
 * waits through wait_event for the matching SelectionNotify and reads the property with
 * read_property, following the INCR protocol when the owner sends the contents in pieces. Each
 * wait is bounded by kSelectionReplyLimit, so an owner that doesn't answer yields no data rather
 * than a hang. open must run before read_all, and mu_ keeps two reads from interleaving their
 * conversions on the one property.
 */
#include <X11/Xlib.h>
#include <poll.h>

#include <cstring>
#include <functional>

#include "platform/linux/clipboard_x11.h"
#include "platform/linux/x11_display.h"

namespace quillmar::platform::linux_impl {
namespace {

using Clock = std::chrono::steady_clock;

// Targets that describe or act on the selection rather than carry its contents; read_all skips
// them so only real data is copied.
bool is_meta_target(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// Waits for an event matching `pred` on `d`, at most until `until`.
bool wait_event(Display* d, XEvent* out, const std::function<bool(const XEvent&)>& pred, Clock::time_point until) {
  // Drains queued events first, discarding those pred rejects, then sleeps in poll on the
  // connection's socket for the time left; an early wake-up just rechecks XPending, and the
  // deadline check still ends the loop when only non-matching events keep arriving.
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (pred(ev)) {
        *out = ev;
        return true;
      }
    }
    // Time left in whole milliseconds: 0.4 ms left truncates to 0 and returns false instead of
    // polling for zero time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

}  // namespace

// PropertyChangeMask on the requestor window is what lets the INCR loop in convert see
// PropertyNewValue events; XSync makes the server process the window's creation before any
// conversion names it.
Result<void> SelectionReader::open() {
  auto r = x11::open_display();
  if (!r) return r.error();
  reader_ = *r;
  reader_window_ = XCreateSimpleWindow(reader_, DefaultRootWindow(reader_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(reader_, reader_window_, PropertyChangeMask);
  reader_prop_ = XInternAtom(reader_, "QUILLMAR_CLIP", False);
  reader_incr_ = XInternAtom(reader_, "INCR", False);
  reader_clipboard_ = XInternAtom(reader_, selection_name_.c_str(), False);
  XSync(reader_, False);
  return {};
}

// Resetting reader_ makes a second call, such as the destructor's after an explicit close, do
// nothing.
void SelectionReader::close() {
  if (reader_) x11::close_display(reader_);
  reader_ = nullptr;
}

Result<std::vector<ClipboardData>> SelectionReader::read_all() {
  std::lock_guard lock(mu_);
  Display* d = reader_;
  // No owner means an empty clipboard, reported as an empty list rather than an error.
  if (XGetSelectionOwner(d, reader_clipboard_) == None) return std::vector<ClipboardData>{};
  Atom targets_atom = XInternAtom(d, "TARGETS", False);
  auto targets = convert(targets_atom);
  if (!targets)
    return Error{"XConvertSelection(" + selection_name_ + ", TARGETS) got no answer after " +
                 std::to_string(kSelectionReplyLimit.count()) + " ms. The clipboard owner is not responding."};
  std::vector<ClipboardData> out;
  // TARGETS must come back as 32-bit atoms; any other format yields an empty list.
  if (targets->format != 32) return out;
  std::vector<Atom> atoms;
  // Xlib returns 32-bit items as longs, so the list is walked in sizeof(long) steps and a trailing
  // partial item is dropped.
  for (std::size_t i = 0; i + sizeof(long) <= targets->bytes.size(); i += sizeof(long)) {
    long v;
    std::memcpy(&v, targets->bytes.data() + i, sizeof v);
    atoms.push_back(static_cast<Atom>(v));
  }
  for (Atom a : atoms) {
    // take_error consumes any X error raised by an atom the server can't name; a null name skips
    // that target.
    char* raw = XGetAtomName(d, a);
    x11::take_error(d);
    if (!raw) continue;
    std::string name = raw;
    XFree(raw);
    if (is_meta_target(name)) continue;
    bool seen = false;
    // A target listed twice is converted only the first time.
    for (const auto& e : out) seen = seen || e.target == name;
    if (seen) continue;
    auto data = convert(a);
    // Only byte-formatted contents can be served back exactly as they came.
    if (!data || data->format != 8) continue;
    out.push_back({name, std::move(data->bytes)});
  }
  return out;
}

// Leftover events are drained and the property deleted first, so read_property can't pick up an
// older value left by an earlier request.
std::optional<SelectionReader::Converted> SelectionReader::convert(Atom target) {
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
  if (!wait_event(d, &ev, answers_this, Clock::now() + kSelectionReplyLimit)) return std::nullopt;
  // A None property is the owner refusing this target.
  if (ev.xselection.property == None) return std::nullopt;
  Converted out;
  Atom type = None;
  if (!read_property(&out, &type)) return std::nullopt;
  // Any type other than INCR is the complete contents from one read.
  if (type != reader_incr_) return out;
  // Large contents: each piece arrives as a new value of the property, ended by an empty piece.
  out.bytes.clear();
  Atom prop = reader_prop_;
  // read_property deletes the property after each piece, which tells the owner to write the next
  // one.
  for (;;) {
    if (!wait_event(d, &ev,
                    [w, prop](const XEvent& e) {
                      return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop &&
                             e.xproperty.state == PropertyNewValue;
                    },
                    Clock::now() + kSelectionReplyLimit))
      return std::nullopt;
    Converted piece;
    Atom piece_type = None;
    if (!read_property(&piece, &piece_type)) return std::nullopt;
    if (piece.bytes.empty()) return out;
    out.format = piece.format;
    out.bytes.insert(out.bytes.end(), piece.bytes.begin(), piece.bytes.end());
  }
}

// Reads and deletes the property in one call; count is in items of the given format, so 10 items
// of format 16 become 10 * sizeof(short) = 20 bytes.
bool SelectionReader::read_property(Converted* out, Atom* type) {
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
  // The flush sends the deletion at once, which an INCR owner waits for before its next piece.
  XFlush(reader_);
  return true;
}

}  // namespace quillmar::platform::linux_impl
