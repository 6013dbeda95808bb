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
  // A copy made while the snapshot was being read (a slow owner can take long to serve it) would be overwritten
  // by the older snapshot at the restore: read it again.
  for (int i = 0; i < kSnapshotRetries && clipboard.change_count() != saved->change_count; ++i) {
    saved = snapshot_clipboard(clipboard);
    if (!saved) return saved.error();
  }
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

// The chord the active window understands.
platform::PasteChord paste_chord_for_active_window(platform::FocusSystem& focus) {
  auto active = focus.active_window();
  if (!active || *active == 0) return platform::PasteChord::CtrlV;
  return paste_chord_for_window_class(focus.window_class(*active));
}

Result<PasteRound> paste_round(const platform::Platform& system, const std::string& text, std::uint64_t pre_paste_ms,
                               std::uint64_t post_paste_ms) {
  auto& clipboard = *system.clipboard;
  auto written = save_and_write(clipboard, text);
  if (!written) return written.error();
  wait_ms(pre_paste_ms);
  auto sent = system.input->send_paste(paste_chord_for_active_window(*system.focus));
  if (!sent) {
    system.input->end_paste();
    return sent.error();
  }
  wait_ms(post_paste_ms);
  system.input->end_paste();
  auto before_restore = restore_measured(clipboard, written->saved);
  if (!before_restore) return before_restore.error();
  return PasteRound{std::move(written).value(), *before_restore};
}

}  // namespace

platform::PasteChord paste_chord_for_window_class(const std::optional<std::string>& window_class) {
  if (!window_class) return platform::PasteChord::CtrlV;
  std::string name = *window_class;
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // xterm binds no clipboard paste at all: Shift+Insert pastes its PRIMARY selection.
  if (name == "xterm" || name == "uxterm") return platform::PasteChord::ShiftInsert;
  static const char* const kTerminals[] = {
      "urxvt",     "rxvt",       "urxvt-unicode", "gnome-terminal", "gnome-terminal-server", "konsole",
      "xfce4-terminal", "alacritty", "kitty",   "foot",           "footclient",            "terminator",
      "tilix",     "org.wezfurlong.wezterm", "wezterm", "st",  "st-256color",           "stterm",
      "lxterminal", "mate-terminal", "qterminal"};
  for (const char* t : kTerminals)
    if (name == t) return platform::PasteChord::CtrlShiftV;
  return platform::PasteChord::CtrlV;
}

std::string own_executable_name(platform::ProcessTable& processes) {
  return process_image_name(processes, static_cast<std::uint32_t>(getpid())).value_or(std::string());
}

Result<bool> paste_final_text(const std::string& text, const FocusSnapshot& focus, const platform::Platform& system,
                              const PasteTimings& timings) {
  if (focus.bundle_id) {
    const auto own = own_executable_name(*system.processes);
    if (!own.empty() && *focus.bundle_id == own) return false;
  }

  auto activated = activate_process_window(*system.focus, focus.pid);
  if (!activated) return activated.error();
  std::this_thread::sleep_for(timings.after_activation);

  const auto chord = paste_chord_for_active_window(*system.focus);
  auto& clipboard = *system.clipboard;
  auto written = save_and_write(clipboard, text);
  if (!written) return written.error();
  // xterm pastes PRIMARY: the text is offered there too, and PRIMARY is put back by the clipboard's rule.
  platform::ClipboardSystem* primary =
      chord == platform::PasteChord::ShiftInsert && system.primary ? system.primary.get() : nullptr;
  std::optional<Written> primary_written;
  if (primary) {
    auto w = save_and_write(*primary, text);
    if (!w) {
      (void)restore_clipboard(clipboard, written->saved);
      return w.error();
    }
    primary_written = std::move(w).value();
  }

  auto sent = system.input->send_paste(chord);
  std::optional<std::string> shortfall;
  if (!sent) shortfall = sent.message();

  std::this_thread::sleep_for(timings.after_paste);

  // The target fetches the text only after the keys reach it; restoring before that would paste the old contents.
  auto& pasted_from = primary ? *primary : clipboard;
  const Written& pasted_written = primary ? *primary_written : *written;
  if (!shortfall && pasted_from.change_count() == pasted_written.change_count)
    (void)pasted_from.wait_until_served(timings.serve_limit);
  system.input->end_paste();

  if (primary && primary->change_count() == primary_written->change_count)
    (void)restore_clipboard(*primary, primary_written->saved);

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
                                        std::uint64_t post_paste_delay_ms, const platform::Platform& system) {
  auto round = paste_round(system, text, pre_paste_delay_ms, post_paste_delay_ms);
  if (!round) return round.error();
  nlohmann::json r = nlohmann::json::object();
  r["change_count_before"] = round->written.saved.change_count;
  r["change_count_after_write"] = round->written.change_count;
  r["change_count_before_restore"] = round->before_restore;
  r["change_count_after_restore"] = system.clipboard->change_count();
  r["clobbered_during_paste"] = round->before_restore != round->written.change_count;
  return r;
}

Result<nlohmann::json> debug_focus_roundtrip(const std::string& text, std::uint64_t drift_ms,
                                             std::uint64_t post_paste_delay_ms, const platform::Platform& system,
                                             const PasteTimings& timings) {
  auto focus = capture_foreground_focus(system);
  if (!focus) return focus.error();
  wait_ms(drift_ms);
  auto activated = activate_process_window(*system.focus, focus->pid);
  if (!activated) return activated.error();
  std::this_thread::sleep_for(timings.after_activation);
  auto round = paste_round(system, text, 0, post_paste_delay_ms);
  if (!round) return round.error();
  nlohmann::json r = nlohmann::json::object();
  r["focus"] = focus_snapshot_to_value(*focus);
  r["change_count_after_write"] = round->written.change_count;
  r["change_count_before_restore"] = round->before_restore;
  r["clobbered_during_paste"] = round->before_restore != round->written.change_count;
  return r;
}

Result<nlohmann::json> debug_clipboard_roundtrip(const std::string& text, std::uint64_t hold_ms,
                                                 const platform::Platform& system) {
  auto& clipboard = *system.clipboard;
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
