/*
 * Adapts the shell's command table to the dictation code. Each handler reads its named arguments
 * and shared state from the command context, returns the first failure, then calls into the
 * hotkey, focus or paste code and turns the result into JSON. The hotkey handlers change the
 * monitor only inside with_hotkey_state, and register_dictation_commands binds each handler to its
 * command name.
 */
#include "dictation/dictation_commands.h"

#include <iostream>

#include "app/commands.h"
#include "dictation/chords.h"
#include "dictation/focus_capture.h"
#include "dictation/hotkey_monitor.h"
#include "dictation/paste.h"
#include "dictation/pill_window.h"
#include "platform/platform.h"

namespace quillmar::dictation {
namespace {

using app::CommandContext;
using app::CommandKind;
using app::Json;
using Strings = std::vector<std::string>;

// Every argument is parsed before anything changes, so bad key names leave the window and the
// monitor as they were.
Result<Json> enable_hotkey(CommandContext& c) {
  auto handle = c.app();
  auto state = c.state<HotkeyState>();
  if (!state) return state.error();
  auto push = c.arg<Strings>("pushToTalk");
  if (!push) return push.error();
  auto toggle = c.arg<Strings>("toggleToTalk");
  if (!toggle) return toggle.error();
  auto bindings = parse_chord_bindings(*push, *toggle);
  if (!bindings) return bindings.error();
  if (!handle->get_window(kDictateLabel)) {
    auto built = build_dictate_window(handle);
    // A window that fails to build is only logged; the hotkey is still enabled.
    if (!built) std::cerr << "Failed to build dictate window: " << built.message() << std::endl;
  }
  auto done = with_hotkey_state(**state, [&](std::optional<HotkeyMonitor>& monitor) {
    // The monitor is made on the first enable and kept afterwards; each enable restarts it with
    // the new bindings.
    if (!monitor) monitor.emplace(handle);
    start_hotkey_monitor(*monitor, std::move(bindings).value());
  });
  if (!done) return done.error();
  return Json(nullptr);
}

Result<Json> disable_hotkey(CommandContext& c) {
  auto state = c.state<HotkeyState>();
  if (!state) return state.error();
  auto done = with_hotkey_state(**state, [&](std::optional<HotkeyMonitor>& monitor) {
    // Disabling restarts the monitor with empty bindings rather than removing it; with no monitor
    // yet, this does nothing.
    if (monitor) start_hotkey_monitor(*monitor, ChordBindings{});
  });
  if (!done) return done.error();
  return Json(nullptr);
}

Result<Json> update_chord_bindings(CommandContext& c) {
  auto state = c.state<HotkeyState>();
  if (!state) return state.error();
  auto push = c.arg<Strings>("pushToTalk");
  if (!push) return push.error();
  auto toggle = c.arg<Strings>("toggleToTalk");
  if (!toggle) return toggle.error();
  auto bindings = parse_chord_bindings(*push, *toggle);
  if (!bindings) return bindings.error();
  auto done = with_hotkey_state(**state, [&](std::optional<HotkeyMonitor>& monitor) {
    // Without a monitor, the parsed bindings are dropped and the command still answers null; only
    // enable_hotkey creates one.
    if (monitor) start_hotkey_monitor(*monitor, std::move(bindings).value());
  });
  if (!done) return done.error();
  return Json(nullptr);
}

Result<Json> debug_capture_focus(CommandContext& c) {
  auto system = c.state<platform::Platform>();
  if (!system) return system.error();
  auto focus = capture_foreground_focus(**system);
  if (!focus) return focus.error();
  // The snapshot is answered as the text focus_snapshot_to_json_text makes, wrapped as one JSON
  // value.
  return Json(focus_snapshot_to_json_text(*focus));
}

Result<Json> paste_final_text_command(CommandContext& c) {
  auto text = c.arg<std::string>("text");
  if (!text) return text.error();
  auto focus = c.arg<FocusSnapshot>("focus");
  if (!focus) return focus.error();
  auto system = c.state<platform::Platform>();
  if (!system) return system.error();
  // The paste's own answer becomes the JSON result.
  auto pasted = paste_final_text(*text, *focus, **system);
  if (!pasted) return pasted.error();
  return Json(*pasted);
}

Result<Json> debug_paste_text_command(CommandContext& c) {
  auto text = c.arg<std::string>("text");
  if (!text) return text.error();
  auto pre = c.arg<std::uint64_t>("prePasteDelayMs");
  if (!pre) return pre.error();
  auto post = c.arg<std::uint64_t>("postPasteDelayMs");
  if (!post) return post.error();
  auto system = c.state<platform::Platform>();
  if (!system) return system.error();
  // The debug helper's result is returned as it is, with no wrapping here.
  return debug_paste_text(*text, *pre, *post, **system);
}

Result<Json> debug_focus_roundtrip_command(CommandContext& c) {
  auto text = c.arg<std::string>("text");
  if (!text) return text.error();
  auto drift = c.arg<std::uint64_t>("driftMs");
  if (!drift) return drift.error();
  auto post = c.arg<std::uint64_t>("postPasteDelayMs");
  if (!post) return post.error();
  auto system = c.state<platform::Platform>();
  if (!system) return system.error();
  return debug_focus_roundtrip(*text, *drift, *post, **system);
}

Result<Json> debug_clipboard_roundtrip_command(CommandContext& c) {
  auto text = c.arg<std::string>("text");
  if (!text) return text.error();
  auto hold = c.arg<std::uint64_t>("holdMs");
  if (!hold) return hold.error();
  auto system = c.state<platform::Platform>();
  if (!system) return system.error();
  return debug_clipboard_roundtrip(*text, *hold, **system);
}

}  // namespace

void register_dictation_commands(app::CommandTable& table) {
  // The hotkey and focus-capture commands are registered as Sync, and the paste and round-trip
  // commands as Async.
  table.add({"enable_hotkey", CommandKind::Sync, enable_hotkey});
  table.add({"disable_hotkey", CommandKind::Sync, disable_hotkey});
  table.add({"update_chord_bindings", CommandKind::Sync, update_chord_bindings});
  table.add({"debug_capture_focus", CommandKind::Sync, debug_capture_focus});
  table.add({"paste_final_text", CommandKind::Async, paste_final_text_command});
  table.add({"debug_paste_text", CommandKind::Async, debug_paste_text_command});
  table.add({"debug_focus_roundtrip", CommandKind::Async, debug_focus_roundtrip_command});
  table.add({"debug_clipboard_roundtrip", CommandKind::Async, debug_clipboard_roundtrip_command});
}

}  // namespace quillmar::dictation
