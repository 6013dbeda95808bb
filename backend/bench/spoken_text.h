// Speech for the recognition benches: espeak-ng's reading of a few everyday sentences.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

#include "audio_io.h"
#include "test_server.h"

namespace qmtest {

inline const char* const kSpokenText =
    "please send the report to my manager tomorrow and we are going to the park. the meeting has been moved to "
    "thursday afternoon. can you call me back when you get home tonight. we need to buy milk bread and eggs before "
    "the store closes. the train to the city leaves in ten minutes.";

// espeak-ng's speech of kSpokenText, repeated to `seconds`, as a 16 kHz mono WAV; empty when espeak-ng is missing.
inline std::string speech_wav(const fs::path& dir, double seconds) {
  const fs::path file = dir / "speech.wav";
  const std::string cmd = "espeak-ng -v en-us -w '" + file.string() + "' '" + kSpokenText + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  qm::AudioBuffer once = qm::resample(qm::to_mono(qm::decode_audio(slurp(file))), 16000);
  qm::AudioBuffer out;
  out.sample_rate = 16000;
  out.channels = 1;
  const auto frames = static_cast<std::size_t>(seconds * 16000);
  out.samples.reserve(frames);
  while (out.samples.size() < frames)
    out.samples.insert(out.samples.end(), once.samples.begin(),
                       once.samples.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(once.samples.size(), frames - out.samples.size())));
  return qm::encode_wav16(out);
}

}  // namespace qmtest
