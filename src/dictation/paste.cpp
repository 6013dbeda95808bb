#include "dictation/paste.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "dictation/clipboard_ops.h"

namespace quillmar::dictation {
namespace {

void wait_ms(std::uint64_t ms) {
  // Delays come from the caller as unsigned 64-bit numbers; anything beyond a day is as good as forever here.
  constexpr std::uint64_t kCap = 24ull * 3600 * 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms > kCap ? kCap : ms));
}

// The clipboard as it was, and the change count right after the text replaced it.
struct Written {
  ClipboardSnapshot saved;
  std::int64_t change_count = 0;
};

// The shared "save, write" steps: a write that fails puts the saved contents back before reporting.
Result<Written> save_and_write(platform::ClipboardSystem& clipboard, const std::string& text) {
  auto saved = snapshot_clipboard(clipboard);
  if (!saved) return saved.error();
  auto written = write_clipboard_text(clipboard, text);
  if (!written) {
    (void)restore_clipboard(clipboard, *saved);
    return written.error();
  }
  return Written{std::move(saved).value(), *written};
}

// The diagnostics' restore: always, whatever changed meanwhile; answers the change count read just before it.
Result<std::int64_t> restore_measured(platform::ClipboardSystem& clipboard, const ClipboardSnapshot& saved) {
  std::int64_t before_restore = clipboard.change_count();
  auto restored = restore_clipboard(clipboard, saved);
  if (!restored) return restored.error();
  return before_restore;
}

// Write, wait, synthetic paste, wait, restore: the steps the two paste diagnostics share. A paste that falls
// short ends it at once, leaving the text on the clipboard.
struct PasteRound {
  Written written;
  std::int64_t before_restore = 0;
};

Result<PasteRound> paste_round(const DictationPlatform& platform, const std::string& text, std::uint64_t pre_paste_ms,
                               std::uint64_t post_paste_ms) {
  auto& clipboard = *platform.clipboard;
  auto written = save_and_write(clipboard, text);
  if (!written) return written.error();
  wait_ms(pre_paste_ms);
  auto delivered = platform.input->send_paste();
  if (delivered < kPasteEventCount) return Error{paste_shortfall_message(delivered)};
  wait_ms(post_paste_ms);
  auto before_restore = restore_measured(clipboard, written->saved);
  if (!before_restore) return before_restore.error();
  return PasteRound{std::move(written).value(), *before_restore};
}

}  // namespace

std::string paste_shortfall_message(std::uint32_t delivered) {
  return "XTestFakeKeyEvent delivered " + std::to_string(delivered) + " of " + std::to_string(kPasteEventCount) +
         " events — the input desktop may be locked (secure attention sequence) or a higher-integrity window is "
         "intercepting.";
}

std::string own_executable_name() {
  static const std::string name =
      process_image_name(static_cast<std::uint32_t>(getpid()), "/proc").value_or(std::string());
  return name;
}

Result<bool> paste_final_text(const std::string& text, const FocusSnapshot& focus, const DictationPlatform& platform,
                              const PasteTimings& timings) {
  if (focus.bundle_id && !own_executable_name().empty() && *focus.bundle_id == own_executable_name()) return false;

  auto activated = activate_process_window(*platform.focus, focus.pid);
  if (!activated) return activated.error();
  std::this_thread::sleep_for(timings.after_activation);

  auto& clipboard = *platform.clipboard;
  auto written = save_and_write(clipboard, text);
  if (!written) return written.error();

  std::uint32_t delivered = platform.input->send_paste();
  std::optional<std::string> shortfall;
  if (delivered < kPasteEventCount) shortfall = paste_shortfall_message(delivered);

  std::this_thread::sleep_for(timings.after_paste);

  // The target fetches the text only after the keys reach it; restoring before that would paste the old contents.
  if (!shortfall && clipboard.change_count() == written->change_count)
    (void)clipboard.wait_until_served(timings.serve_limit);

  if (clipboard.change_count() != written->change_count) {
    std::cerr << kRestoreSkippedLine << std::endl;
  } else {
    auto restored = restore_clipboard(clipboard, written->saved);
    if (!restored) return restored.error();
  }
  if (shortfall) return Error{*shortfall};
  return true;
}

Result<nlohmann::json> debug_paste_text(const std::string& text, std::uint64_t pre_paste_delay_ms,
                                        std::uint64_t post_paste_delay_ms, const DictationPlatform& platform) {
  auto round = paste_round(platform, text, pre_paste_delay_ms, post_paste_delay_ms);
  if (!round) return round.error();
  nlohmann::json r = nlohmann::json::object();
  r["change_count_before"] = round->written.saved.change_count;
  r["change_count_after_write"] = round->written.change_count;
  r["change_count_before_restore"] = round->before_restore;
  r["change_count_after_restore"] = platform.clipboard->change_count();
  r["clobbered_during_paste"] = round->before_restore != round->written.change_count;
  return r;
}

Result<nlohmann::json> debug_focus_roundtrip(const std::string& text, std::uint64_t drift_ms,
                                             std::uint64_t post_paste_delay_ms, const DictationPlatform& platform,
                                             const PasteTimings& timings) {
  auto focus = capture_foreground_focus(*platform.focus, platform.proc_root);
  if (!focus) return focus.error();
  wait_ms(drift_ms);
  auto activated = activate_process_window(*platform.focus, focus->pid);
  if (!activated) return activated.error();
  std::this_thread::sleep_for(timings.after_activation);
  auto round = paste_round(platform, text, 0, post_paste_delay_ms);
  if (!round) return round.error();
  nlohmann::json r = nlohmann::json::object();
  r["focus"] = focus_snapshot_to_value(*focus);
  r["change_count_after_write"] = round->written.change_count;
  r["change_count_before_restore"] = round->before_restore;
  r["clobbered_during_paste"] = round->before_restore != round->written.change_count;
  return r;
}

Result<nlohmann::json> debug_clipboard_roundtrip(const std::string& text, std::uint64_t hold_ms,
                                                 const DictationPlatform& platform) {
  auto& clipboard = *platform.clipboard;
  auto written = save_and_write(clipboard, text);
  if (!written) return written.error();
  wait_ms(hold_ms);
  auto before_restore = restore_measured(clipboard, written->saved);
  if (!before_restore) return before_restore.error();
  nlohmann::json r = nlohmann::json::object();
  r["saved_items"] = written->saved.items.size();
  r["change_count_before"] = written->saved.change_count;
  r["change_count_after_write"] = written->change_count;
  r["change_count_before_restore"] = *before_restore;
  r["change_count_after_restore"] = clipboard.change_count();
  r["clobbered_during_hold"] = *before_restore != written->change_count;
  return r;
}

}  // namespace quillmar::dictation
