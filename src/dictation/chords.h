#pragma once
// The two dictation chords and the key names the web interface sends for them. A key is identified by the
// virtual-key number the chord lists were designed around, so "Alt" and "AltLeft" compare equal and the left and
// right modifiers stay distinct whatever keyboard listener reports them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/result.h"

namespace quillmar::dictation {

using Key = std::uint16_t;
using KeySet = std::set<Key>;

enum class ChordKind : std::uint8_t { PushToTalk = 0, ToggleToTalk = 1 };

// "push-to-talk" / "toggle-to-talk", as the chords are named in messages.
const char* chord_kind_name(ChordKind kind);

// Both kinds present, each with at least one key, when made by parse_chord_bindings; empty (no chord at all) to
// switch detection off.
struct ChordBindings {
  std::map<ChordKind, KeySet> chords;
  bool has_any_key() const;
};

std::optional<Key> parse_key_name(const std::string& name);
Result<KeySet> parse_chord_keys(const std::string& chord_name, const std::vector<std::string>& names);
Result<ChordBindings> parse_chord_bindings(const std::vector<std::string>& push_to_talk,
                                           const std::vector<std::string>& toggle_to_talk);

// Virtual-key numbers used by the key table and by the keyboard listener's mapping.
namespace vk {
inline constexpr Key Back = 0x08, Tab = 0x09, Return = 0x0D, Capital = 0x14, Escape = 0x1B, Space = 0x20,
                     Prior = 0x21, Next = 0x22, End = 0x23, Home = 0x24, Left = 0x25, Up = 0x26, Right = 0x27,
                     Down = 0x28, Insert = 0x2D, Delete = 0x2E, LWin = 0x5B, RWin = 0x5C, F1 = 0x70,
                     LShift = 0xA0, RShift = 0xA1, LControl = 0xA2, RControl = 0xA3, LMenu = 0xA4, RMenu = 0xA5,
                     Oem1 = 0xBA, OemPlus = 0xBB, OemComma = 0xBC, OemMinus = 0xBD, OemPeriod = 0xBE,
                     Oem2 = 0xBF, Oem3 = 0xC0, Oem4 = 0xDB, Oem5 = 0xDC, Oem6 = 0xDD, Oem7 = 0xDE;
// Keys a listener reports that no name reaches.
inline constexpr Key Numpad0 = 0x60, Multiply = 0x6A, Add = 0x6B, Subtract = 0x6D, Decimal = 0x6E, Divide = 0x6F,
                     F13 = 0x7C, NumLock = 0x90, Scroll = 0x91, Pause = 0x13, Snapshot = 0x2C, Apps = 0x5D,
                     Oem102 = 0xE2;
}  // namespace vk

}  // namespace quillmar::dictation
