// The audio commands as the web interface reaches them: through the dispatcher, with their argument texts,
// state look-up and answers.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "app/invoke.h"
#include "audio/audio_capture.h"
#include "audio/audio_commands.h"
#include "audio/audio_output.h"
#include "fakes/app.h"
#include "fakes/invoke.h"
#include "fakes/platform.h"
#include "support.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using app::Json;

// The command table is static and filled once for the whole suite. Each test gets a new FakeApp
// that manages a capture state, an output state and the fake platform.
class AudioCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { audio::register_audio_commands(table); }

  void SetUp() override {
    app->states().manage(audio_capture::new_audio_capture_state());
    output = audio_output::new_audio_output_state();
    app->states().manage(output);
    app->states().manage(fake->platform());
    // The list command derives the id from this name, lower-cased with spaces turned into
    // underscores: "device_speakers_(high_definition_audio)".
    device = std::make_shared<fakes::FakeOutputDevice>("Speakers (High Definition Audio)");
    host->devices.push_back(device);
    host->default_device = device;
  }

  // Waits for the app's blocking work, so commands still running on other threads end before the
  // fixture's members are destroyed.
  void TearDown() override { app->join_blocking(); }

  // Sends one invocation as a page would; the answer arrives later for asynchronous commands.
  std::shared_ptr<fakes::Answers> invoke(const std::string& cmd, Json args) {
    // A fresh router for each call gets its own copy of the suite's table.
    app::Router router;
    router.commands = table;
    return fakes::send_invocation(app, router, {cmd, std::move(args)});
  }
  // The first answer, waiting for it.
  static std::pair<bool, Json> answer(const std::shared_ptr<fakes::Answers>& sent) {
    // EXPECT rather than ASSERT, so a timeout still returns whatever first() holds.
    EXPECT_TRUE(sent->wait(15s));
    return sent->first();
  }

  static inline app::CommandTable table;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<fakes::FakePlatform> fake = fakes::FakePlatform::make();
  std::shared_ptr<fakes::FakeAudioHost> host = fake->audio;
  std::shared_ptr<audio_output::AudioOutputState> output;
  std::shared_ptr<fakes::FakeOutputDevice> device;
};

TEST_F(AudioCommandsTest, ArgumentErrorsStopTheBodyBeforeItsFirstStep) {
  struct Case {
    const char* command;
    Json args;
    std::string expected;
  };
  // One case per check: a missing key, a negative value, 4294967296 (one above the u32 maximum),
  // null, a byte of 256, a missing deviceIds and a string in place of a byte sequence. Each
  // message names the argument and the command.
  const Case cases[] = {
      {"start_system_audio_capture", Json::object(),
       "invalid args `maxDurationSecs` for command `start_system_audio_capture`: command start_system_audio_capture "
       "missing required key maxDurationSecs"},
      {"start_system_audio_capture", {{"maxDurationSecs", -1}},
       "invalid args `maxDurationSecs` for command `start_system_audio_capture`: invalid value: integer `-1`, "
       "expected u32"},
      {"start_system_audio_capture", {{"maxDurationSecs", 4294967296ull}},
       "invalid args `maxDurationSecs` for command `start_system_audio_capture`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"start_system_audio_capture", {{"maxDurationSecs", nullptr}},
       "invalid args `maxDurationSecs` for command `start_system_audio_capture`: invalid type: null, expected u32"},
      {"play_audio_to_devices", {{"audioData", {1, 256}}, {"deviceIds", Json::array()}},
       "invalid args `audioData` for command `play_audio_to_devices`: invalid value: integer `256`, expected u8"},
      {"play_audio_to_devices", {{"audioData", Json::array()}},
       "invalid args `deviceIds` for command `play_audio_to_devices`: command play_audio_to_devices missing "
       "required key deviceIds"},
      {"play_audio_to_devices", {{"audioData", "UklGRg=="}, {"deviceIds", Json::array()}},
       "invalid args `audioData` for command `play_audio_to_devices`: invalid type: string \"UklGRg==\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    auto [ok, value] = answer(invoke(c.command, c.args));
    EXPECT_FALSE(ok) << c.command;
    EXPECT_EQ(value, c.expected);
  }
  // Both counters staying at zero shows that no argument error reached the device layer.
  EXPECT_EQ(host->loopbacks_opened, 0);
  EXPECT_EQ(host->enumerations, 0);
}

TEST_F(AudioCommandsTest, ListAnswersTheDeviceRecords) {
  auto [ok, value] = answer(invoke("list_audio_output_devices", Json::object()));
  ASSERT_TRUE(ok) << value;
  EXPECT_EQ(value, Json::parse(R"J([{"id":"device_speakers_(high_definition_audio)",
                                    "name":"Speakers (High Definition Audio)","is_default":true}])J"));
}

TEST_F(AudioCommandsTest, StopEndsARunningPlaybackAndBothAnswerNull) {
  // A 30-second 440 Hz clip at 48000 Hz, long enough that it is still playing when stop arrives.
  auto clip = audio_test::tone_wav(440, 30.0, 48000, 1);
  auto play = invoke("play_audio_to_devices",
                     {{"audioData", Json(clip)}, {"deviceIds", {"device_speakers_(high_definition_audio)"}}});
  // More than two render callbacks means playback is really running before stop is sent.
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return device->callbacks > 2; }, 10s));
  auto stop = answer(invoke("stop_audio_playback", Json::object()));
  EXPECT_TRUE(stop.first);
  EXPECT_TRUE(stop.second.is_null());
  auto played = answer(play);
  EXPECT_TRUE(played.first) << played.second;
  EXPECT_TRUE(played.second.is_null());
  // Fewer than 48000 × 2 × 10 = 960000 rendered values, far below the clip's 30 seconds, shows
  // that stop cut the playback short.
  EXPECT_LT(device->rendered().size(), 48000u * 2u * 10u);
}

TEST_F(AudioCommandsTest, CaptureRecordsThroughTheRegisteredDeviceLayer) {
  {
    std::lock_guard lock(*host->loopback.mu);
    // The packet is queued before start, so the first drain of the new capture picks it up.
    host->loopback.packets->push_back(fakes::float_packet({0.5f, -0.5f}));
  }
  auto [started, start_value] = answer(invoke("start_system_audio_capture", {{"maxDurationSecs", 60}}));
  ASSERT_TRUE(started) << start_value;
  EXPECT_TRUE(start_value.is_null());
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return host->loopbacks_opened == 1; }, 5s));
  auto state = app->state<audio_capture::AudioCaptureState>();
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return !state->samples->get().empty(); }, 5s));
  auto [ok, text] = answer(invoke("stop_system_audio_capture", Json::object()));
  ASSERT_TRUE(ok) << text;
  auto wav = audio_test::base64_decode(text.get<std::string>());
  // 0.5 and -0.5 scale to 16383 and -16383.
  EXPECT_EQ(audio_test::wav_pcm16(wav), (std::vector<std::int16_t>{16383, -16383}));
}

TEST_F(AudioCommandsTest, StopWithoutCaptureAnswersTheNoSamplesText) {
  auto [ok, value] = answer(invoke("stop_system_audio_capture", Json::object()));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "No audio samples captured. Make sure audio is playing on your system during recording.");
}

}  // namespace
}  // namespace quillmar
