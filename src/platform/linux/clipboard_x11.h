#pragma once
// The X11 clipboard apart from serving what we own (clipboard.cpp): reading a selection, and the hand-over of what
// we own to a keeper process when we exit with no clipboard manager to take it.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace quillmar::platform::linux_impl {

// How long a selection owner may take to answer one request.
inline constexpr auto kSelectionReplyLimit = std::chrono::milliseconds(1500);

// Reads every target of a selection on the caller's thread, over a display connection of its own: a read waits
// for the owner's answers, and must not hold up (or be held up by) the connection that serves our own contents.
class SelectionReader {
 public:
  explicit SelectionReader(std::string selection) : selection_name_(std::move(selection)) {}
  ~SelectionReader() { close(); }
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  Result<void> open();
  void close();
  // As ClipboardSystem::read_all; the reader must be open.
  Result<std::vector<ClipboardData>> read_all();

 private:
  struct Converted {
    int format = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Converted> convert(Atom target);
  bool read_property(Converted* out, Atom* type);

  const std::string selection_name_;
  std::mutex mu_;
  Display* reader_ = nullptr;
  Window reader_window_ = 0;
  Atom reader_prop_ = 0, reader_incr_ = 0, reader_clipboard_ = 0;
};

// Starts a detached keeper (this program with the keeper argument), sends it the contents and waits, a short
// while at most, until it holds the clipboard.
void hand_to_keeper(const std::vector<ClipboardData>& contents);
// The keeper's side: everything hand_to_keeper sent on `fd`, up to its end; none when it is cut or malformed.
std::optional<std::vector<ClipboardData>> read_keeper_contents(int fd);

}  // namespace quillmar::platform::linux_impl
