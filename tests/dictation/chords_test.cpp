/*
 * Tests the dictation hotkeys from key names to chord events. parse_key_name turns a name into a
 * virtual-key code, parse_chord_bindings and parse_chord_keys turn the two name lists into key
 * sets, and chord_list orders those chords with push-to-talk first. ChordState::feed then turns
 * each key event into Pressed or Released events for those chords. The X11 keysym mapping is
 * checked against the same names, so keys the listener sees match the configured ones, and
 * scenario steps are rendered to short strings such as "R0 P1".
 */
#include <gtest/gtest.h>

#include "dictation/chord_matcher.h"
#include "dictation/chords.h"
#include "platform/linux/x11_keymap.h"

#include <X11/keysym.h>

namespace quillmar::dictation {
namespace {

TEST(KeyNames, AcceptedNamesAndAliasesGiveTheirKeys) {
  struct Case {
    const char* name;
    Key key;
  } cases[] = {
      {"KeyA", 0x41},         {"KeyZ", 0x5A},         {"Digit1", 0x31},      {"Num1", 0x31},
      {"Num0", 0x30},         {"F1", 0x70},           {"F12", 0x7B},         {"ShiftLeft", vk::LShift},
      {"ShiftRight", vk::RShift}, {"ControlLeft", vk::LControl}, {"ControlRight", vk::RControl},
      {"Alt", vk::LMenu},     {"AltLeft", vk::LMenu}, {"AltGr", vk::RMenu},  {"AltRight", vk::RMenu},
      {"MetaLeft", vk::LWin}, {"MetaRight", vk::RWin}, {"Enter", vk::Return}, {"Return", vk::Return},
      {"UpArrow", vk::Up},    {"ArrowUp", vk::Up},    {"Dot", vk::OemPeriod}, {"Period", vk::OemPeriod},
      {"SemiColon", vk::Oem1}, {"BackQuote", vk::Oem3}, {"Backslash", vk::Oem5}, {"LeftBracket", vk::Oem4},
      {"Space", vk::Space},   {"CapsLock", vk::Capital}, {"PageDown", vk::Next}, {"Equal", vk::OemPlus},
  };
  for (const auto& c : cases) {
    auto key = parse_key_name(c.name);
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(*key, c.key) << c.name;
  }
}

TEST(KeyNames, RefusedNames) {
  // Matching is exact: other letter cases, surrounding spaces, side-less modifier names and keys
  // outside the accepted set, such as F13 or keypad keys, all give no key.
  for (const char* name : {"", "Shift", "Control", "controlright", "CONTROLRIGHT", " Space", "Space ", "Function",
                           "F13", "F0", "Numpad1", "KeyAA", "Key", "Meta", "Win", "NumLock", "ContextMenu",
                           "IntlBackslash"})
    EXPECT_FALSE(parse_key_name(name).has_value()) << '"' << name << '"';
}

TEST(ChordBindings, ParsingErrors) {
  using V = std::vector<std::string>;
  // Push-to-talk is checked first, so an empty push list is reported even when the toggle list
  // holds a bad name. Within a list only the first unsupported name appears in the message, and an
  // empty name leaves nothing after the colon.
  struct Case {
    V push, toggle;
    const char* error;
  } cases[] = {
      {{}, {"Bogus"}, "push-to-talk chord must have at least one key"},
      {{"ControlRight", "ShiftRight"}, {}, "toggle-to-talk chord must have at least one key"},
      {{"ControlRight", "Shift"}, {"Space"}, "Unsupported key in push-to-talk chord: Shift"},
      {{"KeyA", "Bad1", "Bad2"}, {"Space"}, "Unsupported key in push-to-talk chord: Bad1"},
      {{"KeyA"}, {"Space", ""}, "Unsupported key in toggle-to-talk chord: "},
      {{"KeyA"}, {"controlRight"}, "Unsupported key in toggle-to-talk chord: controlRight"},
  };
  for (const auto& c : cases) {
    auto b = parse_chord_bindings(c.push, c.toggle);
    ASSERT_FALSE(b.ok()) << c.error;
    EXPECT_EQ(b.message(), c.error);
  }
}

TEST(ChordBindings, DefaultsAndDuplicatesAndChordList) {
  auto b = parse_chord_bindings({"ControlRight", "ShiftRight"}, {"ControlRight", "ShiftRight", "Space"});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->chords.at(ChordKind::PushToTalk), (KeySet{vk::RControl, vk::RShift}));
  EXPECT_EQ(b->chords.at(ChordKind::ToggleToTalk), (KeySet{vk::RControl, vk::RShift, vk::Space}));
  auto list = chord_list(*b);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, ChordKind::PushToTalk);
  EXPECT_FALSE(list[0].latching);
  EXPECT_TRUE(list[1].latching);

  // Aliases of one key and a repeated name each collapse into a single key, so every one of these
  // sets has size 1.
  for (auto names : {std::vector<std::string>{"Alt", "AltLeft"}, {"Enter", "Return"}, {"Space", "Space"}}) {
    auto keys = parse_chord_keys("push-to-talk", names);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys->size(), 1u);
  }
  // Default bindings hold no keys, and chord_list then yields no chords at all.
  EXPECT_FALSE(ChordBindings{}.has_any_key());
  EXPECT_TRUE(chord_list(ChordBindings{}).empty());
}

// The X listener's key mapping must keep left and right modifiers apart and land on the names' keys.
TEST(X11KeyMap, KeysymsMapToTheKeysOfTheNames) {
  struct Case {
    unsigned long keysym;
    const char* name;
  } cases[] = {
      {XK_Control_L, "ControlLeft"}, {XK_Control_R, "ControlRight"}, {XK_Shift_L, "ShiftLeft"},
      {XK_Shift_R, "ShiftRight"},    {XK_Alt_L, "Alt"},              {XK_Alt_R, "AltGr"},
      {XK_ISO_Level3_Shift, "AltGr"}, {XK_Super_L, "MetaLeft"},       {XK_Super_R, "MetaRight"},
      {XK_space, "Space"},           {XK_a, "KeyA"},                 {XK_z, "KeyZ"},
      {XK_7, "Digit7"},              {XK_F12, "F12"},                {XK_Return, "Enter"},
      {XK_KP_Enter, "Enter"},        {XK_grave, "Backquote"},        {XK_period, "Dot"},
      {XK_Up, "ArrowUp"},            {XK_BackSpace, "Backspace"},    {XK_Caps_Lock, "CapsLock"},
  };
  // Alt_R and ISO_Level3_Shift both land on AltGr, and KP_Enter lands on Enter, so either physical
  // key matches the same configured name.
  for (const auto& c : cases) EXPECT_EQ(platform::x11::keysym_to_vk(c.keysym), *parse_key_name(c.name)) << c.name;
  // Keypad digits are their own keys, not the main row's.
  EXPECT_NE(platform::x11::keysym_to_vk(XK_KP_1), *parse_key_name("Digit1"));
  // F13 has a code from the keysym mapping even though no name parses to it.
  EXPECT_EQ(platform::x11::keysym_to_vk(XK_F13), vk::F13);
}

// ---- the chord rule ----

struct Step {
  Key key;
  bool down;
  std::string expect;  // events this key event gives: "P0" pressed push-to-talk, "R1" released toggle-to-talk, ...
};

// Each event renders as its kind letter followed by the integer value of its chord, and events are
// joined with spaces.
std::string render(const std::vector<ChordEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    if (!s.empty()) s += ' ';
    s += e.kind == ChordEventKind::Pressed ? 'P' : 'R';
    s += std::to_string(static_cast<int>(e.chord));
  }
  return s;
}

void run_steps(ChordState& state, const std::vector<Step>& steps, const std::string& label) {
  std::uint32_t n = 0;
  for (const auto& s : steps) {
    // Each step gets a new stamp whose second part counts from 1, and every event must carry the
    // stamp of the key event that caused it.
    KeyStamp stamp{1, ++n};
    auto events = state.feed(s.key, s.down, stamp);
    EXPECT_EQ(render(events), s.expect) << label << " step " << n;
    for (const auto& e : events) EXPECT_EQ(e.stamp, stamp) << label;
  }
}

// These codes equal those of KeyA, KeyB, KeyC and KeyX.
constexpr Key A = 0x41, B = 0x42, C = 0x43, X = 0x58;

// In the third scenario, pressing C completes {A,B,C}, so push-to-talk is released and
// toggle-to-talk pressed in one event. Toggle-to-talk then latches, and releases give nothing
// until a second press of C releases it; releasing C leaves {A,B} held, so push-to-talk is pressed
// again. With equal sizes, releasing A leaves only B held, which hands over to the later chord.
TEST(ChordRule, Scenarios) {
  struct Scenario {
    const char* name;
    KeySet push, toggle;
    std::vector<Step> steps;
  } scenarios[] = {
      {"push-to-talk press and release",
       {A, B}, {X},
       {{A, true, ""}, {B, true, "P0"}, {B, true, ""}, {A, false, "R0"}, {B, false, ""}}},
      {"extra keys keep a chord held",
       {A, B}, {X},
       {{A, true, ""}, {B, true, "P0"}, {C, true, ""}, {C, false, ""}, {B, false, "R0"}}},
      {"one key event ends push-to-talk and starts the larger toggle-to-talk",
       {A, B}, {A, B, C},
       {{A, true, ""}, {B, true, "P0"}, {C, true, "R0 P1"}, {C, false, ""}, {B, false, ""}, {A, false, ""},
        {A, true, ""}, {B, true, ""}, {C, true, "R1"},
        // Once unlatched, the rule applies again: push-to-talk is still held.
        {C, false, "P0"}, {A, false, "R0"}}},
      {"toggle-to-talk latches until pressed again",
       {A}, {B, C},
       {{B, true, ""}, {C, true, "P1"}, {C, false, ""}, {B, false, ""}, {A, true, ""}, {A, false, ""},
        {B, true, ""}, {C, true, "R1"}, {C, false, ""}, {B, false, ""}}},
      {"the chord with more keys wins",
       {A}, {A, B},
       {{B, true, ""}, {A, true, "P1"}}},
      {"equal sizes: the earlier chord wins",
       {A}, {B},
       {{A, true, "P0"}, {B, true, ""}, {A, false, "R0 P1"}}},
  };
  for (const auto& sc : scenarios) {
    ChordBindings b;
    b.chords[ChordKind::PushToTalk] = sc.push;
    b.chords[ChordKind::ToggleToTalk] = sc.toggle;
    // Each scenario starts from a fresh state with no key held.
    ChordState state(chord_list(b));
    run_steps(state, sc.steps, sc.name);
  }
}

}  // namespace
}  // namespace quillmar::dictation
