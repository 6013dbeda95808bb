#pragma once
// Decoding of an encoded audio file held in memory (WAV, FLAC, Ogg, MP3, AIFF, ... whatever libsndfile
// recognises from the bytes) into interleaved 32-bit floats.
#include <cstdint>
#include <vector>

#include "app/result.h"

namespace quillmar::audio_output {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved, nominally -1..1
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Logs its steps to standard error ("decode_wav: ..."). Errors: "Failed to probe audio: {}", "No audio track
// found", "No sample rate found", "No channels found", "Decode error: {}".
Result<DecodedAudio> decode_wav(const std::vector<std::uint8_t>& bytes);

}  // namespace quillmar::audio_output
