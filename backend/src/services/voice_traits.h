// What a voice sample tells about its speaker: the median pitch (F0) of the voiced parts and the speaking rate.
// Speech synthesis uses them to pick the stock voice of the nearest register and to shift its pitch and pace
// towards the speaker's. This is matching, not cloning: the timbre stays the stock voice's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio_io.h"

namespace qm::voice {

// Median fundamental frequency in Hz over the voiced frames (60–500 Hz), or nullopt when too little is voiced.
std::optional<double> median_f0(const AudioBuffer& audio);

// Seconds of speech: the time between the first and the last audible frame, less the pauses of a quarter
// second or more in between.
double speaking_time(const AudioBuffer& audio);

// Vowel groups of the words: a rough English syllable count, good enough to compare paces.
int count_text_syllables(const std::string& text);

// Syllables per second of speech, the syllables counted in the sample's reference text (what was said). nullopt
// when the text is too short to tell (under five syllables) or there is too little speech. Counting syllables
// in the sound alone proved too unreliable across voices to set a pace by.
std::optional<double> syllable_rate(const AudioBuffer& audio, const std::string& reference_text);

struct Sample {
  AudioBuffer audio;
  std::string reference_text;
};

struct Traits {
  std::optional<double> f0_hz;             // median pitch
  std::optional<double> syllables_per_sec;  // speaking rate
  bool empty() const { return !f0_hz && !syllables_per_sec; }
};

// Pools every sample: pitch is the median over all voiced frames, the rate is total syllables over total time
// of the samples whose reference text tells the pace.
Traits analyse(const std::vector<Sample>& samples);

}  // namespace qm::voice
