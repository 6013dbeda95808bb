// The story mix as it was first made, whole, in one buffer of the whole timeline: the reference the mix made in
// blocks (and so the export's bytes) must match sample for sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "story_timeline.h"

namespace qmtest {

inline std::vector<float> whole_mix(const std::vector<qm::MixSource>& sources, int sample_rate, int& channels) {
  const auto frames_of = [&](int64_t ms) {
    return static_cast<int64_t>(std::llround(static_cast<double>(ms) * sample_rate / 1000.0));
  };
  struct Placed {
    const qm::MixSource* src;
    int64_t at, from, count;
  };
  std::vector<Placed> placed;
  int64_t total = 0;
  channels = 1;
  for (const auto& s : sources) {
    if (!s.samples || s.channels <= 0) continue;
    channels = std::max(channels, s.channels);
    const int64_t frames = static_cast<int64_t>(s.samples->size()) / s.channels;
    const int64_t from = std::clamp<int64_t>(frames_of(s.trim_start_ms), 0, frames);
    const int64_t to = std::clamp<int64_t>(frames - frames_of(s.trim_end_ms), from, frames);
    const int64_t at = std::max<int64_t>(0, frames_of(s.start_time_ms));
    placed.push_back({&s, at, from, to - from});
    total = std::max(total, at + (to - from));
  }
  const auto C = static_cast<size_t>(channels);
  std::vector<float> out(static_cast<size_t>(total) * C, 0.0f);
  for (const auto& p : placed) {
    const auto c = static_cast<size_t>(p.src->channels);
    const float vol = std::isfinite(p.src->volume) ? static_cast<float>(p.src->volume) : 1.0f;
    for (int64_t f = 0; f < p.count; ++f) {
      float* dst = &out[static_cast<size_t>(p.at + f) * C];
      const float* src = p.src->samples->data() + static_cast<size_t>(p.from + f) * c;
      for (size_t k = 0; k < C; ++k) dst[k] += src[k % c] * vol;
    }
  }
  return out;
}

}  // namespace qmtest
