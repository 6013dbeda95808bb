// System-audio capture against the in-memory loopback device: start, stop, auto-stop, setup failures.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "audio/audio_capture.h"
#include "fakes/audio_host.h"
#include "support.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using audio_capture::AudioCaptureState;
using audio_capture::CaptureEnv;
using audio_capture::CaptureTimings;
using fakes::FakeAudioHost;
using fakes::float_packet;
using namespace audio_test;

// Stop answers this text whenever it holds no samples: after a stop with no start, after packets
// that added nothing, and after a stored failure was cleared.
constexpr const char* kNoSamples =
    "No audio samples captured. Make sure audio is playing on your system during recording.";

// Runs a private asio runtime for the auto-stop timers.
struct Runtime {
  // Members start in declaration order, so the context and the work guard exist before the thread
  // enters io.run(). The guard keeps run() from returning while no timer is pending.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    // Releasing the guard and stopping the context lets run() return even with an auto-stop timer
    // still waiting, so the join cannot hang.
    work.reset();
    io.stop();
    thread.join();
  }
};

// Each test builds its own rig: a fresh fake host, a fresh capture state and a private runtime, so
// no timer or device outlives its test.
struct Rig {
  Runtime runtime;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<AudioCaptureState> state = audio_capture::new_audio_capture_state();
  CaptureTimings timings{50ms, 5ms};
  // Every start gets the rig's fake host, io_context and timings.
  CaptureEnv env() { return CaptureEnv{host, &runtime.io, timings}; }

  // The capture thread drains this same packet queue, so the push is made under the loopback
  // mutex.
  void queue(const std::vector<float>& values) {
    std::lock_guard lock(*host->loopback.mu);
    host->loopback.packets->push_back(float_packet(values));
  }
  // Polls every millisecond for at most 5000 tries, about five seconds. It then checks once more,
  // so the answer reflects the state at the end.
  bool wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    return cond();
  }
  bool queue_drained() {
    std::lock_guard lock(*host->loopback.mu);
    return host->loopback.packets->empty();
  }
};

TEST(Capture, StartsWithTheDocumentedState) {
  auto state = audio_capture::new_audio_capture_state();
  EXPECT_TRUE(state->samples->get().empty());
  EXPECT_EQ(state->sample_rate->get(), 44100u);
  EXPECT_EQ(state->channels->get(), 2u);
  EXPECT_FALSE(state->last_error->get());
}

TEST(Capture, StopWithoutStartAnswersNoSamples) {
  Rig rig;
  auto r = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), kNoSamples);
}

// Six float samples become six 16-bit samples: 12 data bytes after the 44-byte header. Offset 22
// holds the channel count and offset 24 the sample rate. Values are scaled by 32767 and truncated:
// 0.5 gives 16383 and 0.25 gives 8191. The out-of-range 2.0 and -2.0 are clamped to 32767 and
// -32767.
TEST(Capture, RecordsPacketsAndAnswersTheWav) {
  Rig rig;
  rig.host->loopback.format = {16000, 2, 32, 8};
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env()));
  rig.queue({0.5f, -0.5f, 0.25f, -0.25f});
  rig.queue({2.0f, -2.0f});
  ASSERT_TRUE(rig.wait_for([&] { return rig.queue_drained(); }));
  // A drained queue only means the packets were taken. The samples may not be appended yet, so the
  // test also waits for the count.
  ASSERT_TRUE(rig.wait_for([&] { return rig.state->samples->get().size() == 6; }));

  auto first = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
  ASSERT_TRUE(first) << first.message();
  auto wav = base64_decode(*first);
  ASSERT_EQ(wav.size(), 44u + 12u);
  EXPECT_EQ(get_u32(wav, 24), 16000u);
  EXPECT_EQ(get_u16(wav, 22), 2u);
  EXPECT_EQ(wav_pcm16(wav), (std::vector<std::int16_t>{16383, -16383, 8191, -8191, 32767, -32767}));
  // alive counts the loopback devices that are open; it drops to zero once stop has closed the
  // capture's device.
  EXPECT_TRUE(rig.wait_for([&] { return *rig.host->loopback.alive == 0; }));  // the device is closed

  // The recording stays until the next start: a second stop answers the same file.
  auto second = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

// format_written separates the stages. Initialize and start fail after the mix format was read, so
// 96000 Hz and 6 channels are already stored. The earlier stages leave the defaults of 44100 Hz
// and 2 channels.
TEST(Capture, SetupFailuresAreReportedByEveryStop) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioHost&)> breakIt;
    std::string expected;
    bool format_written;
  };
  const Case cases[] = {
      {"device", [](FakeAudioHost& h) { h.loopback_error = "no server"; }, "Failed to get audio device: no server", false},
      {"client", [](FakeAudioHost& h) { h.loopback.activate_error = "x"; }, "Failed to get audio client: x", false},
      {"format", [](FakeAudioHost& h) { h.loopback.format_error = "x"; }, "Failed to get mix format: x", false},
      {"initialize", [](FakeAudioHost& h) { h.loopback.initialize_error = "x"; }, "Failed to initialize audio client: x",
       true},
      {"start", [](FakeAudioHost& h) { h.loopback.start_error = "x"; }, "Failed to start stream: x", true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.host->loopback.format = {96000, 6, 32, 24};
    c.breakIt(*rig.host);
    // Start succeeds even for a broken host because setup runs on the capture thread, so the test
    // waits for last_error to be set.
    ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env())) << c.what;
    ASSERT_TRUE(rig.wait_for([&] { return rig.state->last_error->get().has_value(); })) << c.what;
    for (int i = 0; i < 2; ++i) {
      auto r = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.message(), c.expected);
    }
    EXPECT_EQ(rig.state->sample_rate->get(), c.format_written ? 96000u : 44100u) << c.what;
    EXPECT_EQ(rig.state->channels->get(), c.format_written ? 6u : 2u) << c.what;
    // The next start clears the stored failure.
    rig.host->loopback_error.reset();
    // A default fake loopback with no queued packets lets the new start succeed; stop then answers
    // only the no-samples text.
    rig.host->loopback = {};
    ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env()));
    EXPECT_FALSE(rig.state->last_error->get()) << c.what;
    auto r = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
    EXPECT_EQ(r.message(), kNoSamples) << c.what;
  }
}

// With a 16-bit mix format the 400 bytes are taken from the queue but add no sample, so stop finds
// nothing.
TEST(Capture, SixteenBitPacketsAppendNothing) {
  Rig rig;
  rig.host->loopback.format = {48000, 2, 16, 4};
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env()));
  {
    std::lock_guard lock(*rig.host->loopback.mu);
    rig.host->loopback.packets->push_back(std::vector<std::uint8_t>(400, 0x11));
  }
  ASSERT_TRUE(rig.wait_for([&] { return rig.queue_drained(); }));
  auto r = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), kNoSamples);
}

TEST(Capture, ANewStartEndsTheRunningCaptureAndBeginsEmpty) {
  Rig rig;
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env()));
  rig.queue({0.1f, 0.1f});
  ASSERT_TRUE(rig.wait_for([&] { return !rig.state->samples->get().empty(); }));
  ASSERT_EQ(*rig.host->loopback.alive, 1);
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env()));
  EXPECT_TRUE(rig.state->samples->get().empty());
  // The first capture's thread sees its flag and closes its device; the second keeps running.
  EXPECT_TRUE(rig.wait_for([&] { return rig.host->loopbacks_opened == 2 && *rig.host->loopback.alive == 1; }));
  // This pause checks that the second device is not closed a little later as well.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(*rig.host->loopback.alive, 1);
  rig.queue({0.5f, 0.5f});
  ASSERT_TRUE(rig.wait_for([&] { return rig.queue_drained(); }));
  auto r = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
  ASSERT_TRUE(r) << r.message();
  // Only the second capture's packet is in the file. The 0.1 samples from the first capture were
  // dropped by the second start.
  EXPECT_EQ(wav_pcm16(base64_decode(*r)), (std::vector<std::int16_t>{16383, 16383}));
}

TEST(Capture, MaxDurationEndsTheCaptureAndKeepsItsRecording) {
  Rig rig;
  // The packet is queued before start, so the very first drain records it.
  rig.queue({0.5f, 0.5f});
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 1, rig.env()));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.state->samples->get().empty(); }));
  // After one second the timer ends the capture by itself: the device is closed and the sender is gone.
  ASSERT_TRUE(rig.wait_for([&] { return *rig.host->loopback.alive == 0; }));
  // The timer also clears the stop sender, which a running capture holds.
  EXPECT_FALSE(rig.state->stop_sender->with([](auto& s) { return s != nullptr; }));
  rig.queue({0.25f, 0.25f});  // played after the end: not recorded
  std::this_thread::sleep_for(20ms);
  auto r = audio_capture::stop_system_audio_capture(*rig.state, rig.timings);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(wav_pcm16(base64_decode(*r)), (std::vector<std::int16_t>{16383, 16383}));
}

// With a zero limit the device is opened once and closed at once, without any stop call.
TEST(Capture, ZeroMaxDurationEndsTheCaptureAtOnce) {
  Rig rig;
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 0, rig.env()));
  EXPECT_TRUE(rig.wait_for([&] { return rig.host->loopbacks_opened == 1 && *rig.host->loopback.alive == 0; }));
  EXPECT_FALSE(rig.state->stop_sender->with([](auto& s) { return s != nullptr; }));
}

TEST(Capture, AnEarlierAutoStopEndsALaterCapture) {
  Rig rig;
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 1, rig.env()));
  // No packet was queued, so this stop answers the no-samples error. The first start's one-second
  // timer stays scheduled.
  ASSERT_FALSE(audio_capture::stop_system_audio_capture(*rig.state, rig.timings));
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*rig.state, 3600, rig.env()));
  ASSERT_TRUE(rig.wait_for([&] { return rig.host->loopbacks_opened == 2; }));
  // One second after the first start its timer takes whatever sender the state holds: the second capture's.
  EXPECT_TRUE(rig.wait_for([&] { return *rig.host->loopback.alive == 0; }));
}

}  // namespace
}  // namespace quillmar
