// Prints how fast each effect, the built-in presets and the story mix process audio, as multiples of real time.
// Figures only: nothing here passes or fails.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "effects_dsp.h"
#include "story_timeline.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a 140 Hz tone whose amplitude swings between 0.6 and 1.0 three times a second, plus a
// weaker 1200 Hz tone; peaks stay within ±0.4. Sixty seconds at 24000 Hz gives 1,440,000 samples.
std::vector<float> speechlike(double seconds, int rate) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  for (size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / rate;
    x[n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 140 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) +
                              0.1 * std::sin(2 * std::numbers::pi * 1200 * t));
  }
  return x;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int rate = 24000;
  constexpr double audio_seconds = 60.0;
  const std::vector<float> source = speechlike(audio_seconds, rate);
  std::printf("effect processing of %.0f s mono audio at %d Hz (x real time, higher is faster)\n", audio_seconds, rate);
  for (const auto& spec : qm::effect_catalogue()) {
    // An empty parameter set is passed for every catalogue effect, and each one works on a fresh
    // copy of the source, so no effect's output feeds the next.
    qm::EffectStep step{spec.type, true, {}};
    std::vector<float> x = source;
    const auto start = Clock::now();
    qm::apply_effect_step(x, rate, 1, step);
    const double took = seconds_since(start);
    // The speed is audio seconds over processing seconds: 60 s handled in 30 ms prints 2000x.
    std::printf("  %-12s %8.1f ms  %8.0fx\n", spec.type.c_str(), took * 1000, audio_seconds / took);
  }
  for (const auto& preset : qm::builtin_presets()) {
    std::vector<float> x = source;
    const auto start = Clock::now();
    // A preset runs its whole chain on one copy, so its figure covers every step in order.
    qm::apply_effect_chain(x, rate, 1, preset.chain);
    const double took = seconds_since(start);
    std::printf("  preset %-12s %8.1f ms  %8.0fx\n", preset.name.c_str(), took * 1000, audio_seconds / took);
  }

  // A story of 100 ten-second clips on four tracks.
  const std::vector<float> clip = speechlike(10.0, rate);
  std::vector<qm::MixSource> sources;
  for (int i = 0; i < 100; ++i)
    sources.push_back({&clip, 1, static_cast<int64_t>(i) * 7000, 500, 500, 0.8});
  const auto start = Clock::now();
  const qm::MixedAudio mix = qm::mix_timeline(sources, rate);
  const double took = seconds_since(start);
  // Story length comes from the mixed output's sample count rather than from the clips' total, so
  // overlaps and gaps between clips shape the figure.
  const double story_seconds = static_cast<double>(mix.samples.size()) / rate;
  std::printf("story mix: 100 clips, %.0f s of story in %.1f ms (%.0fx real time)\n", story_seconds, took * 1000,
              story_seconds / took);
  return 0;
}
