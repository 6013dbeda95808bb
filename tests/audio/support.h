/*
 * Builds little-endian WAV byte streams for the audio tests and reads values back out of them, so
 * a test can both feed the code under test and check what it returns. put_u16 and put_u32 append
 * the least significant byte first, and get_u16 and get_u32 read bytes in that same order, which
 * is the order RIFF header fields use. wav_file writes a 44-byte canonical header, and tone_wav
 * feeds it a sine wave through pcm16_bytes. wav_pcm16 reverses the PCM part, while base64_decode,
 * rms and zero_crossing_frequency turn decoded output into numbers to compare.
 */
#pragma once
// Small helpers of the audio tests: WAV files built byte by byte, Base64 decoding, tones and measurements.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillmar::audio_test {

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get_u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Both bytes are promoted to int before the shift, so bytes 0x34, 0x12 read as 0x1234.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A canonical WAV file (format tag 1 = integer PCM, 3 = float) around raw sample bytes.
inline std::vector<std::uint8_t> wav_file(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                                          std::uint16_t bits, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 of the fmt chunk
  // and 8 of the data chunk header make 36, plus the data bytes.
  put_u32(out, static_cast<std::uint32_t>(36 + data.size()));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_u16(out, format_tag);
  put_u16(out, channels);
  put_u32(out, rate);
  // Byte rate is frames per second times bytes per frame, with bits divided as integers: 48000 Hz
  // stereo 16-bit gives 48000 * 2 * 2 = 192000.
  put_u32(out, rate * channels * (bits / 8u));
  put_u16(out, static_cast<std::uint16_t>(channels * (bits / 8u)));
  put_u16(out, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<std::uint8_t> pcm16_bytes(const std::vector<std::int16_t>& values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) put_u16(out, static_cast<std::uint16_t>(v));
  return out;
}

// A sine tone as a 16-bit WAV file.
inline std::vector<std::uint8_t> tone_wav(double freq, double seconds, std::uint32_t rate, std::uint16_t channels,
                                          double amplitude = 0.5) {
  std::vector<std::int16_t> values;
  // The frame count is truncated, so 0.01 s at 44100 Hz gives 441 frames.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < frames; ++i) {
    // The cast truncates toward zero, so amplitude 0.5 peaks at 16383. The one value of each frame
    // is copied to every channel, so all channels hold the same signal.
    const auto v = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * M_PI * freq * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) values.push_back(v);
  }
  return wav_file(1, channels, rate, 16, pcm16_bytes(values));
}

inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    // Characters outside the alphabet, such as '=' padding or whitespace, are skipped. Each symbol
    // adds 6 bits, and whenever 8 or more are pending the top 8 are emitted, so four symbols give
    // three bytes. Fewer than 8 leftover bits at the end are dropped. Bits shifted out of acc are
    // never read again.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The 16-bit samples of a WAV file made by samples_to_wav (44-byte header).
inline std::vector<std::int16_t> wav_pcm16(const std::vector<std::uint8_t>& wav, std::size_t header = 44) {
  std::vector<std::int16_t> out;
  // Samples are read in pairs from the header offset on, and an odd trailing byte is ignored. The
  // cast maps 0xFFFF to -1.
  for (std::size_t i = header; i + 1 < wav.size(); i += 2) out.push_back(static_cast<std::int16_t>(get_u16(wav, i)));
  return out;
}

inline double rms(const std::vector<double>& v) {
  // An empty signal yields 0 instead of dividing by zero.
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// Frequency from the rising zero crossings of a signal.
inline double zero_crossing_frequency(const std::vector<double>& v, double rate) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  // Counts whole periods between the first and last rising crossing. For example, crossings at
  // samples 10, 110 and 210 at rate 1000 give 2 * 1000 / 200 = 10 Hz. Because indices only grow,
  // two or more crossings make last - first positive.
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

}  // namespace quillmar::audio_test
