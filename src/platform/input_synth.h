#pragma once
// Synthetic key input: the paste chord Ctrl+V as four key events.
#include <cstdint>
#include <memory>

namespace quillmar::platform {

class InputSynth {
 public:
  virtual ~InputSynth() = default;
  // Ctrl down, V down, V up, Ctrl up; answers how many of the four events were delivered.
  virtual std::uint32_t send_paste() = 0;
};

namespace linux_impl {
// XTest fake key events on $DISPLAY.
std::shared_ptr<InputSynth> make_input_synth();
}  // namespace linux_impl

}  // namespace quillmar::platform
