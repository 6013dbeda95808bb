// Offline processing of interleaved float audio by an effect chain.
#pragma once

#include "effects_chain.h"

#include <functional>
#include <vector>

namespace qm {

// Applies every enabled step in chain order, in place. The length of the audio never changes, so a take made
// with effects lines up with its source on a story timeline. Samples may go beyond full scale between steps (a gain
// that a later step takes back loses nothing) but are held within kEffectHeadroom, and a sample that is not a
// number is silenced: however many valid steps are stacked, they never overflow to infinity, which the encoder
// could only store as full-scale noise. The encoder clips to full scale. `stop` is asked before each step; false
// when it said to stop (the audio is then processed only in part).
constexpr float kEffectHeadroom = 1000.0f;  // +60 dB over full scale
bool apply_effect_chain(std::vector<float>& interleaved, int sample_rate, int channels, const EffectChain& chain,
                        const std::function<bool()>& stop = {});

// One step on its own (disabled steps are applied too); exposed for the unit tests of each effect.
void apply_effect_step(std::vector<float>& interleaved, int sample_rate, int channels, const EffectStep& step);

}  // namespace qm
