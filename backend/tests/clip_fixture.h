// Helpers for the effects and story contract tests: synthetic clips imported as generations, and reading the
// audio the server answers.
#pragma once

#include <cmath>
#include <numbers>

#include "audio_io.h"
#include "test_server.h"

namespace qmtest {

inline qm::AudioBuffer tone(double hz, double amp, double seconds, int rate = 16000) {
  qm::AudioBuffer a;
  a.sample_rate = rate;
  a.channels = 1;
  a.samples.resize(static_cast<size_t>(seconds * rate));
  for (size_t n = 0; n < a.samples.size(); ++n)
    a.samples[n] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * n / rate));
  return a;
}

inline qm::AudioBuffer constant(float level, double seconds, int rate = 16000) {
  qm::AudioBuffer a;
  a.sample_rate = rate;
  a.channels = 1;
  a.samples.assign(static_cast<size_t>(seconds * rate), level);
  return a;
}

inline double rms_of(const qm::AudioBuffer& a, size_t from_frame = 0, size_t to_frame = SIZE_MAX) {
  to_frame = std::min(to_frame, a.frames());
  double sum = 0;
  size_t n = 0;
  for (size_t f = from_frame; f < to_frame; ++f)
    for (int c = 0; c < a.channels; ++c, ++n) sum += double(a.samples[f * a.channels + c]) * a.samples[f * a.channels + c];
  return n ? std::sqrt(sum / n) : 0.0;
}

// A test fixture whose generations are imported audio files with known content.
class AudioServerTest : public ServerTest {
 protected:
  // Imports the audio as a generation and answers its id.
  std::string import_generation(const qm::AudioBuffer& audio, const std::string& name = "clip.wav") {
    httplib::MultipartFormDataItems items{{"file", qm::encode_wav16(audio), name, "audio/wav"}};
    Reply r = post_form("/generate/import", items);
    EXPECT_EQ(r.status, 200) << r.body;
    json g = r.json_body();
    if (!g.is_object() || !g.contains("id")) throw std::runtime_error("import failed: " + r.body);
    return g["id"];
  }

  json generation(const std::string& id) {
    Reply r = get("/history/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }

  qm::AudioBuffer decode(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return qm::decode_audio(r.body);
  }
};

}  // namespace qmtest
