#pragma once
// Synthetic input that delivers a chosen number of events and runs a hook (the target fetching the clipboard).
#include <functional>

#include "platform/input_synth.h"

namespace quillmar::fakes {

class FakeInputSynth : public platform::InputSynth {
 public:
  std::uint32_t send_paste() override {
    ++pastes;
    if (on_paste) on_paste();
    return delivered;
  }
  std::uint32_t delivered = 4;
  int pastes = 0;
  std::function<void()> on_paste;
};

}  // namespace quillmar::fakes
