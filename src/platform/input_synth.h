#pragma once
// Synthetic key input: the paste chord the focused window understands, as key events.
#include <cstdint>
#include <memory>

#include "app/result.h"

namespace quillmar::platform {

// Ctrl+V for most applications; terminal emulators read Ctrl+V as a control character and paste with
// Ctrl+Shift+V; xterm pastes the PRIMARY selection with Shift+Insert.
enum class PasteChord { CtrlV, CtrlShiftV, ShiftInsert };

class InputSynth {
 public:
  virtual ~InputSynth() = default;
  // The chord's key events: each key down, then up in reverse order. An error, in the input system's own words,
  // when it did not take every one of them.
  virtual Result<void> send_paste(PasteChord chord) = 0;
  // Puts back whatever the last paste changed in the keyboard set-up (a key bound for it). Called once the target
  // has had time to read the keys: it looks the key up only when it handles the event.
  virtual void end_paste() {}
};

// How many key events a chord takes.
constexpr std::uint32_t paste_event_count(PasteChord chord) { return chord == PasteChord::CtrlShiftV ? 6u : 4u; }

}  // namespace quillmar::platform
