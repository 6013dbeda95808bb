/*
 * Wraps the clipboard system for a paste: a snapshot saves the change count and every entry, a
 * text is written under three targets, and a restore writes the saved entries back.
 */
#include "dictation/clipboard_ops.h"

namespace quillmar::dictation {

std::vector<platform::ClipboardData> text_clipboard_contents(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The same UTF-8 bytes go under each target name.
  return {{"UTF8_STRING", bytes}, {"text/plain;charset=utf-8", bytes}, {"TEXT", bytes}};
}

Result<ClipboardSnapshot> snapshot_clipboard(platform::ClipboardSystem& clipboard) {
  ClipboardSnapshot snapshot;
  snapshot.change_count = clipboard.change_count();
  auto contents = clipboard.read_all();
  if (!contents) return contents.error();
  // An empty clipboard gives a snapshot with no items, and restoring it writes an empty list.
  if (!contents->empty()) snapshot.items.push_back(std::move(*contents));
  return snapshot;
}

Result<std::int64_t> write_clipboard_text(platform::ClipboardSystem& clipboard, const std::string& text) {
  return clipboard.write(text_clipboard_contents(text));
}

Result<void> restore_clipboard(platform::ClipboardSystem& clipboard, const ClipboardSnapshot& snapshot) {
  std::vector<platform::ClipboardData> contents;
  for (const auto& item : snapshot.items)
    contents.insert(contents.end(), item.begin(), item.end());
  auto written = clipboard.write(std::move(contents));
  if (!written) return written.error();
  return {};
}

}  // namespace quillmar::dictation
