#pragma once
// The captured recording as a 16-bit PCM WAV file in memory, and its Base64 text for the web interface.
#include <cstdint>
#include <string>
#include <vector>

#include "app/result.h"

namespace quillmar::audio_capture {

// One float sample as a 16-bit PCM value: clamped to -1..1, times 32767 in single precision, truncated toward
// zero; NaN gives 0.
std::int16_t float_to_pcm16(float sample);

// RIFF/WAVE, 16-bit integer PCM: a 44-byte header for one or two channels, a 68-byte WAVE_FORMAT_EXTENSIBLE
// header for more. Fails with "Failed to finalize WAV: ..." when the samples are not whole frames.
Result<std::vector<std::uint8_t>> samples_to_wav(const std::vector<float>& samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels);

// RFC 4648, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace quillmar::audio_capture
