// Pure pieces of the audio code: device ids, the WAV writer, Base64, and the sample preparation for a device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/audio_output.h"
#include "audio/device_id.h"
#include "audio/wav.h"
#include "fakes/text.h"
#include "platform/linux/platform.h"
#include "support.h"

namespace quillmar {
namespace {

using audio_capture::base64_encode;
using audio_capture::float_to_pcm16;
using audio_capture::samples_to_wav;
using audio_output::device_id_for_name;
using audio_output::map_channels;
using audio_output::resample_nearest;
using audio_output::to_i16_sample;
using audio_output::to_u16_sample;
using namespace audio_test;

// The rule on the real text service (GLib's tables) and on the fake one, which must agree with it.
TEST(DeviceId, FollowsTheRuleForEveryKindOfName) {
  struct Case {
    std::string name;
    std::string id;
  };
  const Case cases[] = {
      {"Speakers (High Definition Audio)", "device_speakers_(high_definition_audio)"},
      {"Headphones (USB Audio Device)", "device_headphones_(usb_audio_device)"},
      {"", "device_"},
      {"  Two  Blanks ", "device___two__blanks_"},
      {"Tab\tKept", "device_tab\tkept"},                          // only U+0020 becomes "_"
      {"No\u00A0Break", "device_no\u00A0break"},                  // no-break space stays
      {"\u00C9COUTEURS \u00C0 C\u00D4T\u00C9", "device_\u00E9couteurs_\u00E0_c\u00F4t\u00E9"},
      {"\u0130STANBUL", "device_i\u0307stanbul"},                 // multi-character mapping of capital I with dot
      {"\u039F\u0394\u039F\u03A3", "device_\u03BF\u03B4\u03BF\u03C2"},  // final sigma at the end
      {"\u03A3\u0391\u03A3 \u03A3\u0391\u03A3", "device_\u03C3\u03B1\u03C2_\u03C3\u03B1\u03C2"},  // word end before "_"
      {"\u03A3", "device_\u03C3"},                                // no cased letter before: not final
      {"\u0391\u03A3'\u0391", "device_\u03B1\u03C3'\u03B1"},      // apostrophe is skipped: a letter follows
      {"\u0391\u03A31", "device_\u03B1\u03C21"},                  // a digit ends the word
      {"\u1E9E", "device_\u00DF"},                                // capital sharp s
      {"\u01C5", "device_\u01C6"},                                // title-case digraph
      {"\u0414\u0438\u043D\u0430\u043C\u0438\u043A\u0438", "device_\u0434\u0438\u043D\u0430\u043C\u0438\u043A\u0438"},
      {"\u30B9\u30D4\u30FC\u30AB\u30FC 2", "device_\u30B9\u30D4\u30FC\u30AB\u30FC_2"},  // uncased script unchanged
      // Not UTF-8, or holding a NUL: only the blanks change.
      {"A B\xFF", "device_A_B\xFF"},
      {"CAF\xC3", "device_CAF\xC3"},                    // cut short
      {"\xC0\xC1 X", "device_\xC0\xC1_X"},             // overlong
      {"\xED\xA0\x80 X", "device_\xED\xA0\x80_X"},   // a surrogate
      {"\xF4\x90\x80\x80X", "device_\xF4\x90\x80\x80X"},  // above U+10FFFF
      {std::string("A\0B", 3), std::string("device_A\0B", 10)},
  };
  auto system = platform::linux_impl::make_text_service();
  fakes::FakeText fake;
  for (platform::TextService* text : {system.get(), static_cast<platform::TextService*>(&fake)})
    for (const auto& c : cases) EXPECT_EQ(device_id_for_name(*text, c.name), c.id) << c.name;
}

// The fake's table against GLib's on the blocks it claims: each character's own mapping, and whether it is cased
// or case-ignorable, which the final-sigma rule shows around it.
TEST(DeviceId, FakeTextAgreesWithTheSystemTables) {
  auto real = platform::linux_impl::make_text_service();
  fakes::FakeText fake;
  std::vector<std::pair<char32_t, char32_t>> blocks = {{0x0001, 0x00FF}, {0x01C4, 0x01C6}, {0x02B0, 0x036F},
                                                       {0x0384, 0x0385}, {0x0387, 0x0387}, {0x0391, 0x03CE},
                                                       {0x0400, 0x045F},
                                                       {0x1E9E, 0x1E9E}, {0x200B, 0x200F}, {0x2018, 0x2019},
                                                       {0x2024, 0x2024}, {0x2027, 0x2027}, {0x30FC, 0x30FC},
                                                       {0x0130, 0x0130}};
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  const std::string alpha = "\u0391", sigma = "\u03A3";
  for (auto [first, last] : blocks) {
    for (char32_t c = first; c <= last; ++c) {
      const std::string ch = utf8(c);
      for (const std::string& probe : {ch, alpha + sigma + ch, ch + sigma, alpha + ch + sigma}) {
        EXPECT_EQ(fake.to_lower(probe), real->to_lower(probe)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
      }
    }
  }
}

TEST(Pcm16, ClampsScalesAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},   {-0.5f, -16383}, {2.0f, 32767},
                        {-2.0f, -32767}, {nan, 0},       {inf, 32767},    {-inf, -32767},  {0.0f, 0},
                        {1e-6f, 0},      {-0.99999f, -32766}};
  for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
}

TEST(Wav, StereoHeaderAndData) {
  auto wav = samples_to_wav({0.5f, -0.5f, 1.5f, -1.5f}, 48000, 2);
  ASSERT_TRUE(wav) << wav.message();
  const auto& b = *wav;
  ASSERT_EQ(b.size(), 44u + 8u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(get_u32(b, 4), 36u + 8u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(get_u32(b, 16), 16u);
  EXPECT_EQ(get_u16(b, 20), 1u);
  EXPECT_EQ(get_u16(b, 22), 2u);
  EXPECT_EQ(get_u32(b, 24), 48000u);
  EXPECT_EQ(get_u32(b, 28), 192000u);
  EXPECT_EQ(get_u16(b, 32), 4u);
  EXPECT_EQ(get_u16(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(get_u32(b, 40), 8u);
  EXPECT_EQ(wav_pcm16(b), (std::vector<std::int16_t>{16383, -16383, 32767, -32767}));
}

TEST(Wav, SixChannelsUseTheExtensibleHeader) {
  auto wav = samples_to_wav(std::vector<float>(12, 0.25f), 44100, 6);
  ASSERT_TRUE(wav) << wav.message();
  const auto& b = *wav;
  ASSERT_EQ(b.size(), 68u + 24u);
  EXPECT_EQ(get_u32(b, 4), 60u + 24u);
  EXPECT_EQ(get_u32(b, 16), 40u);
  EXPECT_EQ(get_u16(b, 20), 0xFFFEu);
  EXPECT_EQ(get_u16(b, 22), 6u);
  EXPECT_EQ(get_u32(b, 28), 44100u * 12u);
  EXPECT_EQ(get_u16(b, 32), 12u);
  EXPECT_EQ(get_u16(b, 36), 22u);
  EXPECT_EQ(get_u16(b, 38), 16u);
  EXPECT_EQ(get_u32(b, 40), 0x3Fu);
  const std::vector<std::uint8_t> pcm_guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.begin() + 60), pcm_guid);
  EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
  EXPECT_EQ(get_u32(b, 64), 24u);
}

TEST(Wav, ChannelMaskStopsAtEighteenBits) {
  auto wav = samples_to_wav({}, 48000, 20);
  ASSERT_TRUE(wav);
  EXPECT_EQ(get_u32(*wav, 40), 0x3FFFFu);
}

TEST(Wav, EmptyRecordingIsABareHeader) {
  for (std::uint16_t channels : {1, 2, 3}) {
    auto wav = samples_to_wav({}, 16000, channels);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->size(), channels > 2 ? 68u : 44u);
    EXPECT_EQ(get_u32(*wav, wav->size() - 4), 0u);
  }
}

TEST(Wav, PartialFrameFailsToFinalize) {
  auto wav = samples_to_wav(std::vector<float>(7, 0.1f), 48000, 2);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.message(),
            "Failed to finalize WAV: The number of samples written is not a multiple of the number of channels.");
  // No channel count at all cannot describe any frame (and must not divide by zero).
  auto none = samples_to_wav({0.1f}, 48000, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "Failed to create WAV writer: the channel count is 0");
}

TEST(Base64, MatchesTheStandardVectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                        {"\xFB\xFF\xBF", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(c.in.begin(), c.in.end())), c.out) << c.in;
    EXPECT_EQ(base64_decode(c.out), std::vector<std::uint8_t>(c.in.begin(), c.in.end()));
  }
}

TEST(DeviceSamples, ConvertToTheStreamType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::int16_t i16;
    std::uint16_t u16;
  };
  const Case cases[] = {
      {0.0f, 0, 32767},       {1.0f, 32767, 65535}, {-1.0f, -32767, 0},  {0.5f, 16383, 49151},
      {2.0f, 32767, 65535},   {-2.0f, -32768, 0},   {nan, 0, 0},         {-0.25f, -8191, 24575},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_i16_sample(c.in), c.i16) << c.in;
    EXPECT_EQ(to_u16_sample(c.in), c.u16) << c.in;
  }
}

TEST(DeviceSamples, ResampleTakesTheNearestEarlierFrame) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::uint32_t from, to;
    std::vector<float> out;
  };
  const Case cases[] = {
      // mono doubled: every input sample in two consecutive frames
      {{1, 2, 3}, 1, 24000, 48000, {1, 1, 2, 2, 3, 3}},
      // stereo halved: left stays left, right stays right
      {{1, -1, 2, -2, 3, -3, 4, -4}, 2, 48000, 24000, {1, -1, 3, -3}},
      // 44100 -> 48000: frame j copies frame floor(j * 44100 / 48000)
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1, 44100, 48000, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      // partial last frame is not a frame
      {{1, 2, 3}, 2, 8000, 16000, {1, 2, 1, 2}},
      {{}, 2, 44100, 48000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resample_nearest(c.in, c.channels, c.from, c.to), c.out);
}

TEST(DeviceSamples, MapChannelsToTheDevice) {
  struct Case {
    std::vector<float> in;
    std::uint16_t from, to;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{1, 2}, 1, 2, {1, 1, 2, 2}},                          // mono on every channel
      {{1, -1, 2, -2}, 2, 1, {1, 2}},                        // stereo on mono: the left channel
      {{1, -1}, 2, 6, {1, -1, -1, -1, -1, -1}},              // extra channels repeat the right one
      {{1, 2, 3, 4, 5, 6}, 3, 2, {1, 2, 4, 5}},              // surplus channels dropped, not mixed
      {{1, -1, 2}, 2, 2, {1, -1, 2}},                        // equal counts: untouched
      {{1, -1, 2}, 2, 1, {1}},                               // partial frame dropped
  };
  for (const auto& c : cases) EXPECT_EQ(map_channels(c.in, c.from, c.to), c.out);
}

}  // namespace
}  // namespace quillmar
