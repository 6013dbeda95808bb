// Reading a speaker's pitch and pace from a sample, and the stock voices' own registers that matching relies on.
#include <gtest/gtest.h>

#include <cmath>

#include "flite_speech.h"
#include "voice_traits.h"

namespace qm {
namespace {

// A voiced, syllable-like signal: a harmonic-rich tone at `f0` whose loudness rises and falls four times a
// second, with short silences, as speech does.
AudioBuffer voiced(double f0, double seconds, int rate = 16000) {
  AudioBuffer a;
  a.sample_rate = rate;
  a.channels = 1;
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
    double t = static_cast<double>(i) / rate;
    double x = 0;
    for (int h = 1; h * f0 < rate / 2.0 && h < 30; ++h) x += std::sin(2 * M_PI * f0 * h * t) / h;
    double envelope = std::max(0.0, std::sin(2 * M_PI * 4 * t));
    a.samples.push_back(static_cast<float>(0.25 * x * envelope));
  }
  return a;
}

TEST(VoiceTraits, MedianPitchOfVoicedSignals) {
  for (double f0 : {70.0, 95.0, 140.0, 220.0, 330.0}) {
    for (int rate : {8000, 22050, 48000}) {
      auto got = voice::median_f0(voiced(f0, 2.0, rate));
      ASSERT_TRUE(got) << f0 << " Hz at " << rate;
      EXPECT_NEAR(*got, f0, f0 * 0.02) << rate;
    }
  }
  // Silence and noise have no pitch; a blip too short to judge neither.
  AudioBuffer silence;
  silence.sample_rate = 16000;
  silence.samples.assign(32000, 0.0f);
  EXPECT_FALSE(voice::median_f0(silence));
  AudioBuffer noise = silence;
  unsigned seed = 1;
  for (auto& s : noise.samples) s = static_cast<float>((seed = seed * 1103515245u + 12345u) % 2001) / 2000.0f - 0.5f;
  EXPECT_FALSE(voice::median_f0(noise));
  EXPECT_FALSE(voice::median_f0(voiced(120, 0.1)));
  EXPECT_FALSE(voice::median_f0(AudioBuffer{}));
}

TEST(VoiceTraits, SpeakingTimeLeavesOutLongPauses) {
  AudioBuffer a = voiced(120, 1.0);
  AudioBuffer gap;
  gap.sample_rate = 16000;
  gap.samples.assign(16000, 0.0f);  // a one-second pause
  AudioBuffer joined = gap;        // leading silence too
  for (auto* part : {&a, &gap, &a, &gap})
    joined.samples.insert(joined.samples.end(), part->samples.begin(), part->samples.end());
  // Two seconds of voice; the short dips between its syllables count as speech, the pause does not.
  EXPECT_NEAR(voice::speaking_time(joined), 2.0, 0.25);
}

TEST(VoiceTraits, SyllablesOfText) {
  struct Case {
    const char* text;
    int syllables;
  };
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"cat", 1},
                                         {"make the voice", 3},
                                         {"table", 2},
                                         {"beautiful day", 4},
                                         {"Please send the report, tomorrow!", 8},
                                         {"42 ... ?", 0},
                                         {"你好", 0}})
    EXPECT_EQ(voice::count_text_syllables(c.text), c.syllables) << c.text;
}

TEST(VoiceTraits, PaceComesFromTheReferenceText) {
  AudioBuffer a = voiced(120, 3.0);
  const std::string counting = "one two three four five six seven eight nine ten eleven twelve";
  ASSERT_EQ(voice::count_text_syllables(counting), 15);
  auto rate = voice::syllable_rate(a, counting);
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate, 15 / 3.0, 0.5);
  EXPECT_FALSE(voice::syllable_rate(a, "hi"));   // too little text to tell
  EXPECT_FALSE(voice::syllable_rate(voiced(120, 0.2), "one two three four five six"));  // too little speech

  // Pooled over samples: the pitch of all voiced frames, the pace of the samples whose text tells it.
  auto t = voice::analyse({{voiced(100, 2.0), "one two three four five six seven eight"},
                           {voiced(100, 2.0), ""},
                           {AudioBuffer{}, "nothing to hear in this one at all"}});
  ASSERT_TRUE(t.f0_hz && t.syllables_per_sec);
  EXPECT_NEAR(*t.f0_hz, 100, 2);
  EXPECT_NEAR(*t.syllables_per_sec, 9 / 2.0, 0.5);  // nine syllables in two seconds
  EXPECT_TRUE(voice::analyse({}).empty());
}

// Matching compares a sample with the registers in the voice table, so the table must say what the voices do.
TEST(VoiceTraits, StockVoicesSpeakAtTheirListedRegisterAndPace) {
  const std::string text =
      "Please send the report to my manager tomorrow, and we are going to the park after lunch. "
      "The weather should be lovely.";
  for (const auto& v : flite::voices()) {
    SCOPED_TRACE(v.name);
    AudioBuffer speech = flite::speak(text, {v.name, 1.0, 1.0}, nullptr);
    auto f0 = voice::median_f0(speech);
    auto rate = voice::syllable_rate(speech, text);
    ASSERT_TRUE(f0 && rate);
    EXPECT_NEAR(*f0, v.f0_hz, v.f0_hz * 0.08);
    EXPECT_NEAR(*rate, v.syllables_per_sec, v.syllables_per_sec * 0.1);
    if (!v.pitch_adjustable) continue;
    // Pitch and pace settings move the voice by the factor asked.
    AudioBuffer shifted = flite::speak(text, {v.name, 1.25, 1.2}, nullptr);
    auto f0_up = voice::median_f0(shifted);
    ASSERT_TRUE(f0_up);
    EXPECT_NEAR(*f0_up / *f0, 1.25, 0.08);
    EXPECT_NEAR(speech.duration() / shifted.duration(), 1.2, 0.1);
  }
}

}  // namespace
}  // namespace qm
