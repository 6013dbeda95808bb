#pragma once
// Saving the user's clipboard around a paste: snapshot every target, put a text on the clipboard, write a
// snapshot back.
#include <cstdint>
#include <string>
#include <vector>

#include "app/result.h"
#include "platform/clipboard.h"

namespace quillmar::dictation {

struct ClipboardSnapshot {
  std::vector<std::vector<platform::ClipboardData>> items;  // none, or one item holding every saved entry
  std::int64_t change_count = 0;                   // read just before the contents were read
};

// The targets a text is offered under.
std::vector<platform::ClipboardData> text_clipboard_contents(const std::string& text);

Result<ClipboardSnapshot> snapshot_clipboard(platform::ClipboardSystem& clipboard);
Result<std::int64_t> write_clipboard_text(platform::ClipboardSystem& clipboard, const std::string& text);
Result<void> restore_clipboard(platform::ClipboardSystem& clipboard, const ClipboardSnapshot& snapshot);

}  // namespace quillmar::dictation
