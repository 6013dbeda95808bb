// Each effect on generated signals: levels, tones and impulses say whether it does what its name says.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "effects_chain.h"
#include "effects_dsp.h"

namespace qm {
namespace {

// Sample rate for the generated signals; at this rate, 4410 samples are 0.1 s.
constexpr int kRate = 44100;

// Length is seconds×rate truncated, e.g. 0.5 s gives 22050 samples; phase is computed per sample
// index, so there is no accumulated drift.
std::vector<float> sine(double hz, double amp, double seconds, int rate = kRate) {
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  for (size_t n = 0; n < out.size(); ++n) out[n] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * n / rate));
  return out;
}

// A unit sample at index 0, then silence; seconds×rate must give at least one sample.
std::vector<float> impulse(double seconds, int rate = kRate) {
  std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
  out[0] = 1.0f;
  return out;
}

// RMS over [from, to) of a mono signal, skipping filter settling at the start by default.
double rms(const std::vector<float>& x, size_t from = 4410, size_t to = SIZE_MAX) {
  // Clamping lets callers pass SIZE_MAX for "to the end", and an empty or inverted range yields 0
  // rather than dividing by zero.
  to = std::min(to, x.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Magnitude of one frequency (Goertzel), normalised by length.
double tone_level(const std::vector<float>& x, double hz, int rate = kRate) {
  // Goertzel recurrence at normalised angle w; only the last two states are needed for the final
  // magnitude.
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // For a sine of amplitude A at exactly hz, the normalised result is about A/2; the tests only
  // compare levels against each other, so the scale cancels.
  return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / x.size();
}

// Steps built here are always enabled; tests flip enabled by hand when needed.
EffectStep make_step(std::string type, std::vector<std::pair<std::string, double>> params) {
  return EffectStep{std::move(type), true, std::move(params)};
}

// input builds a fresh signal for each run; check sees both the untouched input and the processed
// copy.
struct EffectCase {
  const char* name;
  EffectStep step;
  std::function<std::vector<float>()> input;
  std::function<void(const std::vector<float>& in, const std::vector<float>& out)> check;
};

class EachEffect : public ::testing::TestWithParam<EffectCase> {};

// Applies a single step to a mono copy, then checks that the length is kept and every sample is
// finite before the effect-specific check.
TEST_P(EachEffect, DoesWhatItsNameSays) {
  const auto& c = GetParam();
  const std::vector<float> in = c.input();
  std::vector<float> out = in;
  apply_effect_step(out, kRate, 1, c.step);
  ASSERT_EQ(out.size(), in.size()) << "effects keep the length";
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  c.check(in, out);
}

// Each checker compares RMS after the first 4410 samples, so filter start-up transients do not
// count.
const auto ratio_near = [](double expected, double tol) {
  return [=](const std::vector<float>& in, const std::vector<float>& out) {
    EXPECT_NEAR(rms(out) / rms(in), expected, tol);
  };
};
const auto ratio_below = [](double limit) {
  return [=](const std::vector<float>& in, const std::vector<float>& out) { EXPECT_LT(rms(out) / rms(in), limit); };
};
const auto ratio_above = [](double limit) {
  return [=](const std::vector<float>& in, const std::vector<float>& out) { EXPECT_GT(rms(out) / rms(in), limit); };
};

// 6.0206 dB is 10^(6.0206/20) ≈ 2.0 in amplitude and -20 dB is 0.1; cutoffs of 1000 Hz against 100
// Hz and 8000 Hz tones lie far enough either side to require over 97% kept or under 5% left.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, EachEffect,
    ::testing::Values(
        EffectCase{"gain_up_6db_doubles", make_step("gain", {{"gain_db", 6.0206}}), [] { return sine(440, 0.2, 0.5); },
                   ratio_near(2.0, 0.01)},
        EffectCase{"gain_down_20db_tenth", make_step("gain", {{"gain_db", -20}}), [] { return sine(440, 0.5, 0.5); },
                   ratio_near(0.1, 0.002)},
        EffectCase{"gain_default_is_unity", make_step("gain", {}), [] { return sine(440, 0.5, 0.5); },
                   ratio_near(1.0, 1e-6)},
        EffectCase{"lowpass_cuts_high_tone", make_step("lowpass", {{"cutoff_frequency_hz", 1000}}),
                   [] { return sine(8000, 0.5, 0.5); }, ratio_below(0.05)},
        EffectCase{"lowpass_keeps_low_tone", make_step("lowpass", {{"cutoff_frequency_hz", 1000}}),
                   [] { return sine(100, 0.5, 0.5); }, ratio_above(0.97)},
        EffectCase{"highpass_cuts_low_tone", make_step("highpass", {{"cutoff_frequency_hz", 1000}}),
                   [] { return sine(100, 0.5, 0.5); }, ratio_below(0.05)},
        EffectCase{"highpass_keeps_high_tone", make_step("highpass", {{"cutoff_frequency_hz", 1000}}),
                   [] { return sine(8000, 0.5, 0.5); }, ratio_above(0.97)},
        EffectCase{"delay_repeats_impulse",
                   make_step("delay", {{"delay_seconds", 0.1}, {"feedback", 0.5}, {"mix", 0.5}}),
                   [] { return impulse(0.5); },
                   [](const std::vector<float>&, const std::vector<float>& out) {
                     // 0.1 s at 44100 Hz is 4410 samples; the dry impulse comes out at half level,
                     // the first echo at 0.5, and each later echo is halved by the 0.5 feedback,
                     // while halfway between echoes must be exactly silent.
                     const size_t d = 4410;
                     EXPECT_FLOAT_EQ(out[0], 0.5f);
                     EXPECT_FLOAT_EQ(out[d], 0.5f);
                     EXPECT_FLOAT_EQ(out[2 * d], 0.25f);
                     EXPECT_FLOAT_EQ(out[3 * d], 0.125f);
                     EXPECT_FLOAT_EQ(out[d / 2], 0.0f);
                   }},
        EffectCase{"reverb_leaves_tail_after_impulse", make_step("reverb", {}), [] { return impulse(1.0); },
                   [](const std::vector<float>& in, const std::vector<float>& out) {
                     // From 0.05 s to 0.5 s the input is silent, so any energy in that range of
                     // the output is the reverb's own tail.
                     EXPECT_EQ(rms(in, 2205, 22050), 0.0);
                     EXPECT_GT(rms(out, 2205, 22050), 1e-4);
                   }},
        EffectCase{"reverb_dry_only_passes_input",
                   make_step("reverb", {{"wet_level", 0}, {"dry_level", 0.5}}), [] { return sine(440, 0.5, 0.3); },
                   ratio_near(1.0, 1e-5)},
        EffectCase{"pitch_shift_octave_up", make_step("pitch_shift", {{"semitones", 12}}),
                   [] { return sine(440, 0.5, 1.0); },
                   [](const std::vector<float>&, const std::vector<float>& out) {
                     // A one-second 440 Hz tone must come out with 880 Hz dominant, more than four
                     // times any 440 Hz left over.
                     EXPECT_GT(tone_level(out, 880), 4 * tone_level(out, 440));
                   }},
        EffectCase{"pitch_shift_octave_down", make_step("pitch_shift", {{"semitones", -12}}),
                   [] { return sine(440, 0.5, 1.0); },
                   [](const std::vector<float>&, const std::vector<float>& out) {
                     // The downward octave must put most of the energy at 220 Hz.
                     EXPECT_GT(tone_level(out, 220), 4 * tone_level(out, 440));
                   }},
        EffectCase{"compressor_lowers_loud_tone",
                   make_step("compressor", {{"threshold_db", -20}, {"ratio", 4}, {"attack_ms", 1}, {"release_ms", 100}}),
                   [] { return sine(200, 1.0, 1.0); },
                   [](const std::vector<float>& in, const std::vector<float>& out) {
                     // 20 dB over the threshold at 4:1 leaves 5 dB: about 15 dB less, give or take ripple.
                     const double r = rms(out, 22050) / rms(in, 22050);
                     // Measuring only the second half keeps the 1 ms attack out; 15 dB less is
                     // about 0.18, bracketed by 0.12 and 0.3. A later case: 0.01 amplitude peaks
                     // at -40 dBFS, below the -20 threshold, so the level must stay within 1e-6.
                     // With chorus mix 0, EXPECT_EQ demands a bit-identical output.
                     EXPECT_GT(r, 0.12);
                     EXPECT_LT(r, 0.3);
                   }},
        EffectCase{"compressor_leaves_quiet_tone", make_step("compressor", {{"threshold_db", -20}, {"ratio", 4}}),
                   [] { return sine(200, 0.01, 1.0); }, ratio_near(1.0, 1e-6)},
        EffectCase{"chorus_dry_mix_is_input", make_step("chorus", {{"mix", 0}}), [] { return sine(440, 0.5, 0.3); },
                   [](const std::vector<float>& in, const std::vector<float>& out) { EXPECT_EQ(in, out); }},
        EffectCase{"chorus_wet_modulates_delay",
                   make_step("chorus", {{"mix", 1}, {"depth", 0.5}, {"centre_delay_ms", 10}, {"rate_hz", 2}}),
                   [] { return sine(440, 0.5, 1.0); },
                   [](const std::vector<float>& in, const std::vector<float>& out) {
                     // The mean absolute difference from a 0.5-amplitude input must exceed 0.05,
                     // while the overall level stays within 10%.
                     double diff = 0;
                     for (size_t i = 0; i < in.size(); ++i) diff += std::fabs(in[i] - out[i]);
                     EXPECT_GT(diff / in.size(), 0.05);
                     EXPECT_NEAR(rms(out) / rms(in), 1.0, 0.1);  // a moving delay, not a level change
                   }}),
    [](const ::testing::TestParamInfo<EffectCase>& p) { return std::string(p.param.name); });

TEST(EffectChain, StepsRunInOrderAndDisabledStepsAreSkipped) {
  // A 0.05-amplitude tone peaks near -26 dBFS, under the -20 threshold; it is measured over the
  // second half of one second.
  const auto level_after = [](const EffectChain& chain) {
    std::vector<float> x = sine(200, 0.05, 1.0);
    apply_effect_chain(x, kRate, 1, chain);
    return rms(x, 22050);
  };
  const EffectStep boost = make_step("gain", {{"gain_db", 20}});
  const EffectStep squash = make_step("compressor", {{"threshold_db", -20}, {"ratio", 10}});
  // Boosting first drives the tone into the compressor; compressing first leaves it untouched before the boost.
  EXPECT_LT(level_after({boost, squash}), 0.5 * level_after({squash, boost}));

  // A disabled copy of the boost must leave the signal as an empty chain does.
  EffectStep off = boost;
  off.enabled = false;
  EXPECT_NEAR(level_after({off}), level_after({}), 1e-9);
}

TEST(EffectChain, StereoChannelsAreProcessedSeparately) {
  // Left a low tone, right a high tone: a low-pass must keep the left and silence the right.
  const auto low = sine(100, 0.5, 0.5), high = sine(8000, 0.5, 0.5);
  // Samples are interleaved by frame: even indices are left, odd indices are right, and channels=2
  // tells the chain this layout.
  std::vector<float> stereo(low.size() * 2);
  for (size_t i = 0; i < low.size(); ++i) {
    stereo[2 * i] = low[i];
    stereo[2 * i + 1] = high[i];
  }
  apply_effect_chain(stereo, kRate, 2, {make_step("lowpass", {{"cutoff_frequency_hz", 1000}})});
  ASSERT_EQ(stereo.size(), low.size() * 2);
  std::vector<float> left(low.size()), right(low.size());
  for (size_t i = 0; i < low.size(); ++i) {
    left[i] = stereo[2 * i];
    right[i] = stereo[2 * i + 1];
  }
  // Each side is compared with its own mono source, so any leak of the high tone into the left
  // channel, or the reverse, would show.
  EXPECT_GT(rms(left) / rms(low), 0.97);
  EXPECT_LT(rms(right) / rms(high), 0.05);
}

TEST(EffectChain, FilterCutoffAboveNyquistStaysStable) {
  // The catalogue allows 20 kHz, far above what a 22.05 kHz recording can hold.
  std::vector<float> x = sine(1000, 0.5, 0.5, 22050);
  const auto in = x;
  for (const char* type : {"lowpass", "highpass"}) {
    x = in;
    apply_effect_chain(x, 22050, 1, {make_step(type, {{"cutoff_frequency_hz", 20000}})});
    for (float v : x) ASSERT_TRUE(std::isfinite(v)) << type;
    // The input RMS is about 0.35, so 2.0 catches runaway gain without pinning the exact response
    // above Nyquist.
    EXPECT_LT(rms(x), 2.0) << type;
  }
}

// Each preset must change a 300 Hz tone by a mean absolute difference above 0.01 per sample.
TEST(EffectChain, BuiltinPresetsChangeTheSound) {
  for (const auto& preset : builtin_presets()) {
    std::vector<float> x = sine(300, 0.3, 0.5);
    const auto in = x;
    apply_effect_chain(x, kRate, 1, preset.chain);
    double diff = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_TRUE(std::isfinite(x[i])) << preset.name;
      diff += std::fabs(x[i] - in[i]);
    }
    EXPECT_GT(diff / x.size(), 0.01) << preset.name;
  }
}

// Steps each within range that together would overflow (forty of +24 dB, a compressor, a filter) end loud and
// clipped, never infinite or not a number; a source holding such values is silenced where it does.
TEST(EffectChain, StackedStepsStayFiniteWithinTheHeadroom) {
  // Forty +24 dB steps add 960 dB, far past what a float can hold, before the compressor, filter
  // and reverb run.
  EffectChain chain(40, make_step("gain", {{"gain_db", 24}}));
  chain.push_back(make_step("compressor", {}));
  chain.push_back(make_step("lowpass", {{"cutoff_frequency_hz", 3000}}));
  chain.push_back(make_step("reverb", {}));
  std::vector<float> x = sine(440, 0.3, 0.5);
  x[10] = std::numeric_limits<float>::quiet_NaN();
  x[20] = std::numeric_limits<float>::infinity();
  // A true result means the chain ran to completion; the stop test below shows false when it is
  // cut short.
  ASSERT_TRUE(apply_effect_chain(x, kRate, 1, chain));
  size_t positive = 0, negative = 0;
  for (float v : x) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), kEffectHeadroom);
    // Samples count as clearly positive or negative only beyond ±0.1, so near-silence matches
    // neither.
    positive += v > 0.1f;
    negative += v < -0.1f;
  }
  // A tone driven loud: both halves, about as much of each, not one pinned level.
  EXPECT_GT(positive, x.size() / 4);
  EXPECT_GT(negative, x.size() / 4);
}

TEST(EffectChain, AStopIsHeardBeforeTheNextStep) {
  // The callback is expected to be asked before each step and to stop the chain when it returns
  // true, here on the third ask.
  std::vector<float> x = sine(440, 0.3, 0.2);
  int asked = 0;
  EXPECT_FALSE(apply_effect_chain(x, kRate, 1, EffectChain(10, make_step("gain", {{"gain_db", -1}})),
                                  [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3) << "two steps ran, the third was not begun";
  // Two -1 dB steps give 10^(-2/20) ≈ 0.794 of the original level.
  EXPECT_NEAR(rms(x) / rms(sine(440, 0.3, 0.2)), std::pow(10.0, -2.0 / 20.0), 1e-3);
}

}  // namespace
}  // namespace qm
