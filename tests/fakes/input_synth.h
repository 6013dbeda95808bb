#pragma once
// Synthetic input that delivers a chosen number of events and runs a hook (the target fetching the clipboard).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_synth.h"

namespace quillmar::fakes {

class FakeInputSynth : public platform::InputSynth {
 public:
  Result<void> send_paste(platform::PasteChord chord) override {
    ++pastes;
    chords.push_back(chord);
    if (on_paste) on_paste();
    const auto total = platform::paste_event_count(chord);
    if (delivered && *delivered < total)
      return Error{"the fake input took " + std::to_string(*delivered) + " of " + std::to_string(total) + " events"};
    return {};
  }
  void end_paste() override { ++ends; }
  std::optional<std::uint32_t> delivered;  // all of the chord's events unless set
  int pastes = 0;
  int ends = 0;
  std::vector<platform::PasteChord> chords;
  std::function<void()> on_paste;
};

}  // namespace quillmar::fakes
