/*
 * Maps the key names the web interface sends to virtual-key numbers and parses them into the two
 * chords' key sets. The name table is built once, on first use, and every lookup goes through it;
 * parsing stops at the first empty chord or unknown name.
 */
#include "dictation/chords.h"

#include <unordered_map>

namespace quillmar::dictation {
namespace {

const std::unordered_map<std::string, Key>& key_table() {
  // A function-local static, so the table is built on the first call and shared by every later
  // one.
  static const auto table = [] {
    std::unordered_map<std::string, Key> t;
    // Letters map in order from 0x41: "KeyA" to 0x41, "KeyC" to 0x43.
    for (int i = 0; i < 26; ++i) t["Key" + std::string(1, char('A' + i))] = Key(0x41 + i);
    for (int i = 0; i < 10; ++i) {
      // A "Num" name and its "Digit" name reach the same key.
      t["Num" + std::to_string(i)] = Key(0x30 + i);
      t["Digit" + std::to_string(i)] = Key(0x30 + i);
    }
    // F1 to F12 are consecutive from vk::F1: "F5" maps to vk::F1 + 4.
    for (int i = 1; i <= 12; ++i) t["F" + std::to_string(i)] = Key(vk::F1 + i - 1);
    // Several names share one key, such as "Alt" and "AltLeft", or "Backquote" and "BackQuote", so
    // either spelling parses.
    const std::pair<const char*, Key> named[] = {
        {"ShiftLeft", vk::LShift},     {"ShiftRight", vk::RShift},     {"ControlLeft", vk::LControl},
        {"ControlRight", vk::RControl}, {"Alt", vk::LMenu},            {"AltLeft", vk::LMenu},
        {"AltGr", vk::RMenu},          {"AltRight", vk::RMenu},        {"MetaLeft", vk::LWin},
        {"MetaRight", vk::RWin},       {"ArrowUp", vk::Up},            {"UpArrow", vk::Up},
        {"ArrowDown", vk::Down},       {"DownArrow", vk::Down},        {"ArrowLeft", vk::Left},
        {"LeftArrow", vk::Left},       {"ArrowRight", vk::Right},      {"RightArrow", vk::Right},
        {"Home", vk::Home},            {"End", vk::End},               {"PageUp", vk::Prior},
        {"PageDown", vk::Next},        {"Insert", vk::Insert},         {"Delete", vk::Delete},
        {"Escape", vk::Escape},        {"Tab", vk::Tab},               {"CapsLock", vk::Capital},
        {"Space", vk::Space},          {"Enter", vk::Return},          {"Return", vk::Return},
        {"Backspace", vk::Back},       {"Backquote", vk::Oem3},        {"BackQuote", vk::Oem3},
        {"Minus", vk::OemMinus},       {"Equal", vk::OemPlus},         {"BracketLeft", vk::Oem4},
        {"LeftBracket", vk::Oem4},     {"BracketRight", vk::Oem6},     {"RightBracket", vk::Oem6},
        {"Backslash", vk::Oem5},       {"BackSlash", vk::Oem5},        {"Semicolon", vk::Oem1},
        {"SemiColon", vk::Oem1},       {"Quote", vk::Oem7},            {"Comma", vk::OemComma},
        {"Period", vk::OemPeriod},     {"Dot", vk::OemPeriod},         {"Slash", vk::Oem2},
    };
    for (const auto& [name, key] : named) t[name] = key;
    return t;
  }();
  return table;
}

}  // namespace

const char* chord_kind_name(ChordKind kind) {
  // Any kind other than PushToTalk gets the toggle name.
  return kind == ChordKind::PushToTalk ? "push-to-talk" : "toggle-to-talk";
}

bool ChordBindings::has_any_key() const {
  for (const auto& [kind, keys] : chords)
    if (!keys.empty()) return true;
  return false;
}

std::optional<Key> parse_key_name(const std::string& name) {
  auto it = key_table().find(name);
  // Lookups are exact and case-sensitive; an unknown name gives nullopt.
  if (it == key_table().end()) return std::nullopt;
  return it->second;
}

Result<KeySet> parse_chord_keys(const std::string& chord_name, const std::vector<std::string>& names) {
  if (names.empty()) return Error{chord_name + " chord must have at least one key"};
  KeySet keys;
  for (const auto& name : names) {
    auto key = parse_key_name(name);
    if (!key) return Error{"Unsupported key in " + chord_name + " chord: " + name};
    // Keys go into a set, so a name listed twice, or two names for one key, count once.
    keys.insert(*key);
  }
  return keys;
}

Result<ChordBindings> parse_chord_bindings(const std::vector<std::string>& push_to_talk,
                                           const std::vector<std::string>& toggle_to_talk) {
  // The push-to-talk list is checked first, so its error is the one reported when both lists are
  // bad.
  auto push = parse_chord_keys(chord_kind_name(ChordKind::PushToTalk), push_to_talk);
  if (!push) return push.error();
  auto toggle = parse_chord_keys(chord_kind_name(ChordKind::ToggleToTalk), toggle_to_talk);
  if (!toggle) return toggle.error();
  ChordBindings b;
  b.chords[ChordKind::PushToTalk] = std::move(push).value();
  b.chords[ChordKind::ToggleToTalk] = std::move(toggle).value();
  return b;
}

}  // namespace quillmar::dictation
