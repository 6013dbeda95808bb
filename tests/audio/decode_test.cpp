// Decoding of encoded audio from memory: sample conversion per format, damaged input, compressed formats.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "audio/decode.h"
#include "support.h"

namespace quillmar {
namespace {

using audio_output::decode_wav;
using namespace audio_test;

// Expected values follow each format's full scale. Unsigned 8-bit 0, 128 and 255 give -1, 0 and
// 127/128 = 0.9921875. Signed formats divide by 2^(bits-1): 32767 gives 32767/32768. Tag 3 marks
// float data, whose -2.0 comes back unclamped.
TEST(Decode, ConvertsEachPcmFormatToFloat) {
  struct Case {
    const char* what;
    std::uint16_t tag, channels, bits;
    std::vector<std::uint8_t> data;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"unsigned 8-bit", 1, 1, 8, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
      {"signed 16-bit stereo", 1, 2, 16, pcm16_bytes({-32768, 32767, 16384, -1}),
       {-1.0f, 32767 / 32768.0f, 0.5f, -1 / 32768.0f}},
      {"signed 24-bit", 1, 1, 24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, {-1.0f, 8388607 / 8388608.0f}},
      {"signed 32-bit", 1, 1, 32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40},
       {-1.0f, 0.5f}},
      {"32-bit float", 3, 1, 32, {0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xC0}, {0.25f, -2.0f}},
  };
  for (const auto& c : cases) {
    // Every case uses 22050 Hz, so the rate check also shows that the header was read.
    auto decoded = decode_wav(wav_file(c.tag, c.channels, 22050, c.bits, c.data));
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.message();
    EXPECT_EQ(decoded->sample_rate, 22050u) << c.what;
    EXPECT_EQ(decoded->channels, c.channels) << c.what;
    ASSERT_EQ(decoded->samples.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(decoded->samples[i], c.expected[i]) << c.what;
  }
}

// The inputs are empty bytes, plain text, 4096 bytes of noise, and a RIFF/WAVE header with no
// format chunk.
TEST(Decode, RejectsBytesThatAreNoAudio) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
      std::vector<std::uint8_t>(4096, 0xAB),
      {'R', 'I', 'F', 'F', 0x10, 0, 0, 0, 'W', 'A', 'V', 'E'},  // a header cut before its format
  };
  for (const auto& bytes : inputs) {
    auto decoded = decode_wav(bytes);
    ASSERT_FALSE(decoded) << bytes.size();
    // rfind at position 0 checks only that the message starts with the probe prefix.
    EXPECT_EQ(decoded.message().rfind("Failed to probe audio: ", 0), 0u) << decoded.message();
  }
}

TEST(Decode, TruncatedFileKeepsWhatWasReadAndEmptyDataIsNoError) {
  auto full = wav_file(1, 1, 8000, 16, pcm16_bytes(std::vector<std::int16_t>(1000, 1000)));
  // The 44-byte header plus 200 data bytes of 16-bit mono is exactly 100 samples, the count that
  // must come back.
  auto cut = std::vector<std::uint8_t>(full.begin(), full.begin() + 44 + 200);
  auto decoded = decode_wav(cut);
  ASSERT_TRUE(decoded) << decoded.message();
  EXPECT_EQ(decoded->samples.size(), 100u);
  EXPECT_FLOAT_EQ(decoded->samples.back(), 1000 / 32768.0f);

  // A data section of zero bytes is still valid: the rate and the channel count come from the
  // header.
  auto empty = decode_wav(wav_file(1, 2, 44100, 16, {}));
  ASSERT_TRUE(empty) << empty.message();
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->sample_rate, 44100u);
  EXPECT_EQ(empty->channels, 2u);
}

// Encodes a tone with libsndfile into a file of the given major format and answers its bytes.
std::vector<std::uint8_t> encode_tone(int format, const char* suffix, int rate, int channels) {
  auto path = std::filesystem::temp_directory_path() / ("quillmar-decode-" + std::to_string(getpid()) + suffix);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return {};
  std::vector<float> frames;
  for (int i = 0; i < rate; ++i)
    for (int c = 0; c < channels; ++c) frames.push_back(0.5f * std::sin(2 * M_PI * 440.0 * i / rate));
  sf_writef_float(f, frames.data(), rate);
  sf_close(f);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// Each compressed file must decode to about 44100 stereo frames, within 4000 for codec padding.
TEST(Decode, CompressedFormatsDecodeLikeWav) {
  struct Case {
    const char* what;
    int format;
    const char* suffix;
  };
  const Case cases[] = {
      {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, ".flac"},
      {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, ".ogg"},
      {"MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, ".mp3"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_tone(c.format, c.suffix, 44100, 2);
    ASSERT_FALSE(bytes.empty()) << c.what << " could not be encoded here";
    auto decoded = decode_wav(bytes);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.message();
    EXPECT_EQ(decoded->sample_rate, 44100u) << c.what;
    EXPECT_EQ(decoded->channels, 2u) << c.what;
    // Lossy codecs add padding frames; about one second of a half-scale sine must come back.
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()) / 2, 44100, 4000) << c.what;
    std::vector<double> left;
    for (std::size_t i = 0; i < decoded->samples.size(); i += 2) left.push_back(decoded->samples[i]);
    // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354, and its zero crossings must give 440
    // Hz within 5.
    EXPECT_NEAR(rms(left), 0.5 / std::sqrt(2.0), 0.05) << c.what;
    EXPECT_NEAR(zero_crossing_frequency(left, 44100), 440, 5) << c.what;
  }
}

}  // namespace
}  // namespace quillmar
