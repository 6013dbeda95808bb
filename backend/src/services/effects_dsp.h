// Offline processing of interleaved float audio by an effect chain.
#pragma once

#include "effects_chain.h"

#include <vector>

namespace qm {

// Applies every enabled step in chain order, in place. The length of the audio never changes, so a take made
// with effects lines up with its source on a story timeline. Samples are not clipped here; the encoder does that.
void apply_effect_chain(std::vector<float>& interleaved, int sample_rate, int channels, const EffectChain& chain);

// One step on its own (disabled steps are applied too); exposed for the unit tests of each effect.
void apply_effect_step(std::vector<float>& interleaved, int sample_rate, int channels, const EffectStep& step);

}  // namespace qm
