#pragma once
// The clipboard seam: read every target of the clipboard, own it with given contents, and a change counter that
// moves on every change of owner (our own writes included).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/result.h"

namespace quillmar::platform {

struct ClipboardData {
  std::string target;  // the format's name (an X11 target atom name such as "UTF8_STRING" or "image/png")
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipboardData&) const = default;
};

class ClipboardSystem {
 public:
  virtual ~ClipboardSystem() = default;
  virtual std::int64_t change_count() = 0;
  // Every target the current owner offers, except the meta targets (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS).
  // Targets that cannot be read are left out. Empty when nobody owns the clipboard.
  virtual Result<std::vector<ClipboardData>> read_all() = 0;
  // Takes the clipboard with these contents; an empty list leaves the clipboard empty. Answers the change count
  // right after the change.
  virtual Result<std::int64_t> write(std::vector<ClipboardData> contents) = 0;
  // Waits until a client has fetched one of the contents of our latest write, at most `limit`. True when served.
  virtual bool wait_until_served(std::chrono::milliseconds limit) = 0;
  // Called as the process ends. While it still owns the selection, its contents must outlive it: they go to a
  // clipboard manager, or to a small detached process that serves them until another program takes the
  // selection.
  virtual void keep_after_exit() {}
};

}  // namespace quillmar::platform
