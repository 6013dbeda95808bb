// The PulseAudio device layer against the private test server (null sinks "spk", the default, and "hp"):
// listing, playback heard through the default sink's monitor, silence elsewhere, and a stop that ends at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/audio_output.h"
#include "audio/decode.h"
#include "platform/linux/platform.h"
#include "support.h"
#include "support/helper_process.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using namespace audio_test;

constexpr const char* kSpeakers = "device_speakers_(high_definition_audio)";
constexpr const char* kHeadphones = "device_headphones_(usb_audio_device)";

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (scripts/test.sh starts one)";
    // ctest runs every case as a process of its own, in parallel: these cases share one server and its sinks,
    // so they take turns.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    turn.emplace(std::string(runtime ? runtime : "/tmp") + "/quillmar-audio-tests.lock");
    ASSERT_TRUE(turn->held());
    host = platform::linux_impl::make_audio_host();
    output = audio_output::new_audio_output_state();
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    turn.reset();
  }

  // Starts a capture and waits until the monitor delivers (an idle monitor delivers silence).
  void start_capture() {
    ASSERT_TRUE(audio_capture::start_system_audio_capture(*capture, 120, {host, &io, {}}));
    for (int i = 0; i < 300 && capture->samples->get().empty() && !capture->last_error->get(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(capture->last_error->get()) << *capture->last_error->get();
  }

  // The first channel of the recording, or empty when nothing was captured.
  std::vector<double> stop_capture(std::uint32_t* rate = nullptr) {
    auto wav = audio_capture::stop_system_audio_capture(*capture);
    if (!wav) {
      EXPECT_EQ(wav.message().rfind("No audio samples captured.", 0), 0u) << wav.message();
      return {};
    }
    auto decoded = audio_output::decode_wav(base64_decode(*wav));
    EXPECT_TRUE(decoded) << decoded.message();
    if (!decoded) return {};
    if (rate) *rate = decoded->sample_rate;
    std::vector<double> left;
    for (std::size_t i = 0; i < decoded->samples.size(); i += decoded->channels) left.push_back(decoded->samples[i]);
    return left;
  }

  std::optional<test_support::Turn> turn;
  platform::AudioHostPtr host;
  std::shared_ptr<platform::TextService> text = platform::linux_impl::make_text_service();
  std::shared_ptr<audio_output::AudioOutputState> output;
  std::shared_ptr<audio_capture::AudioCaptureState> capture = audio_capture::new_audio_capture_state();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

double loudest_window_rms(const std::vector<double>& v, std::size_t window) {
  double best = 0;
  for (std::size_t at = 0; at + window <= v.size(); at += window / 4)
    best = std::max(best, rms(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(at),
                                                  v.begin() + static_cast<std::ptrdiff_t>(at + window))));
  return best;
}

TEST_F(PulseTest, ListsBothSinksWithTheirIdsAndTheDefault) {
  auto list = audio_output::list_output_devices(*host, *text);
  ASSERT_TRUE(list) << list.message();
  int found = 0;
  for (const auto& d : *list) {
    if (d.name == "Speakers (High Definition Audio)") {
      ++found;
      EXPECT_EQ(d.id, kSpeakers);
      EXPECT_TRUE(d.is_default);
    } else if (d.name == "Headphones (USB Audio Device)") {
      ++found;
      EXPECT_EQ(d.id, kHeadphones);
      EXPECT_FALSE(d.is_default);
    }
  }
  EXPECT_EQ(found, 2);
}

TEST_F(PulseTest, ToneOnTheDefaultSinkIsCaptured) {
  start_capture();
  auto played = audio_output::play_audio_to_devices(*output, *host, *text, tone_wav(440, 1.0, 48000, 1), {kSpeakers});
  ASSERT_TRUE(played) << played.message();
  std::uint32_t rate = 0;
  auto left = stop_capture(&rate);
  ASSERT_GT(rate, 0u);
  ASSERT_GT(left.size(), rate / 2);
  // A half-scale sine has an RMS of about 0.354; the 16-bit round trips lose almost nothing.
  EXPECT_NEAR(loudest_window_rms(left, rate / 4), 0.354, 0.05);
  std::vector<double> loud;
  for (double x : left)
    if (std::abs(x) > 0 || !loud.empty()) loud.push_back(x);
  EXPECT_NEAR(zero_crossing_frequency(loud, rate), 440, 10);
}

TEST_F(PulseTest, TheEndOfTheClipIsPlayedOut) {
  // Half a second of 440 Hz, then a tenth of a second of 880 Hz: closing the stream as soon as the last samples
  // were handed over would lose that tail, which is still in the server's buffer.
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 48000 * 6 / 10; ++i) {
    const double f = i < 24000 ? 440.0 : 880.0;
    pcm.push_back(static_cast<std::int16_t>(16383 * std::sin(2 * M_PI * f * i / 48000.0)));
  }
  start_capture();
  auto played = audio_output::play_audio_to_devices(*output, *host, *text, wav_file(1, 1, 48000, 16, pcm16_bytes(pcm)),
                                                    {kSpeakers});
  ASSERT_TRUE(played) << played.message();
  std::uint32_t rate = 0;
  auto left = stop_capture(&rate);
  std::size_t last = 0;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (std::abs(left[i]) > 0.05) last = i;
  ASSERT_GT(last, rate / 2);
  const auto tail_start = static_cast<std::ptrdiff_t>(last - rate / 12);
  std::vector<double> tail(left.begin() + tail_start, left.begin() + static_cast<std::ptrdiff_t>(last));
  EXPECT_NEAR(zero_crossing_frequency(tail, rate), 880, 30);
}

TEST_F(PulseTest, ToneOnTheOtherSinkRecordsSilence) {
  start_capture();
  auto played = audio_output::play_audio_to_devices(*output, *host, *text, tone_wav(440, 0.5, 48000, 2), {kHeadphones});
  ASSERT_TRUE(played) << played.message();
  auto left = stop_capture();
  double peak = 0;
  for (double x : left) peak = std::max(peak, std::abs(x));
  EXPECT_LT(peak, 0.001);
}

TEST_F(PulseTest, StopEndsALongPlaybackAtOnceAndSilencesTheDevice) {
  start_capture();
  // Two minutes: the stop always comes long before the natural end, however slow the machine.
  auto playing = std::async(std::launch::async, [&] {
    return audio_output::play_audio_to_devices(*output, *host, *text, tone_wav(440, 120.0, 48000, 1), {kSpeakers});
  });
  // Wait until the tone is heard, then stop.
  auto tone_heard = [&] {
    return capture->samples->with([](const std::vector<float>& s) {
      for (std::size_t i = s.size() > 64 ? s.size() - 64 : 0; i < s.size(); ++i)
        if (std::abs(s[i]) > 0.1f) return true;
      return false;
    });
  };
  for (int i = 0; i < 3000 && !tone_heard(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tone_heard());
  audio_output::stop_all_playback(*output);
  ASSERT_EQ(playing.wait_for(10s), std::future_status::ready) << "the playback did not end after the stop";
  auto r = playing.get();
  EXPECT_TRUE(r) << r.message();

  std::this_thread::sleep_for(300ms);
  std::uint32_t rate = 0;
  auto left = stop_capture(&rate);
  ASSERT_GT(left.size(), rate / 5);
  // The last fifth of a second, well after the stop, is silent.
  std::vector<double> tail(left.end() - rate / 5, left.end());
  EXPECT_LT(rms(tail), 0.001);
}

// Without a sound server every entry point answers its error text at once: nothing crashes or hangs.
TEST(PulseWithoutServer, EveryCommandAnswersItsErrorText) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string restore = saved ? saved : "";
  const std::string missing = "unix:" + (std::filesystem::temp_directory_path() / "quillmar-no-such-server").string();
  setenv("PULSE_SERVER", missing.c_str(), 1);

  auto host = platform::linux_impl::make_audio_host();
  auto text = platform::linux_impl::make_text_service();
  auto output = audio_output::new_audio_output_state();
  auto list = audio_output::list_output_devices(*host, *text);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.message().rfind("Failed to enumerate output devices: ", 0), 0u) << list.message();
  auto played = audio_output::play_audio_to_devices(*output, *host, *text, tone_wav(440, 0.1, 8000, 1), {kSpeakers});
  ASSERT_FALSE(played);
  EXPECT_EQ(played.message().rfind("Failed to enumerate devices: ", 0), 0u) << played.message();

  auto capture = audio_capture::new_audio_capture_state();
  ASSERT_TRUE(audio_capture::start_system_audio_capture(*capture, 60, {host, nullptr, {}}));
  auto stopped = audio_capture::stop_system_audio_capture(*capture);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.message().rfind("Failed to get audio device: ", 0), 0u) << stopped.message();

  if (saved) setenv("PULSE_SERVER", restore.c_str(), 1);
  else unsetenv("PULSE_SERVER");
}

// A sound server of one test's own, so that it can be taken away in the middle of a recording.
class PrivateServer {
 public:
  ~PrivateServer() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool start() {
    char tmpl[] = "/tmp/quillmar-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    const std::string config = (dir_ / "server.pa").string();
    std::ofstream(config) << "load-module module-native-protocol-unix\n"
                             "load-module module-null-sink sink_name=only sink_properties=device.description=Lonely\n"
                             "set-default-sink only\n";
    test_support::HelperOptions options;
    options.env = {"XDG_RUNTIME_DIR=" + dir_.string()};
    server_ = test_support::HelperProcess::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                                  "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                                                  "-F", config},
                                                 options);
    if (!server_.started()) return false;
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "pulse" / "native"); ++i)
      std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(dir_ / "pulse" / "native");
  }

  // At once, as a crash would.
  void stop() { server_.end(SIGKILL); }

  std::string address() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

 private:
  std::filesystem::path dir_;
  test_support::HelperProcess server_;
};

// A recording whose server went away keeps failing its reads; its waits must still wait, or the capture thread
// spins through its loop and floods standard error until the capture is stopped.
TEST(PulseServerLoss, TheCaptureWaitStillWaitsAfterTheServerIsGone) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (scripts/test.sh starts one)";
  PrivateServer server;
  ASSERT_TRUE(server.start()) << "cannot start a private pulseaudio";
  const std::string restore = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", server.address().c_str(), 1);

  auto host = platform::linux_impl::make_audio_host();
  auto device = host->default_loopback_device();
  setenv("PULSE_SERVER", restore.c_str(), 1);
  ASSERT_TRUE(device) << device.message();
  auto& capture = **device;
  ASSERT_TRUE(capture.activate());
  auto format = capture.mix_format();
  ASSERT_TRUE(format) << format.message();
  ASSERT_TRUE(capture.initialize(*format));
  ASSERT_TRUE(capture.start());

  server.stop();
  bool failing = false;
  for (int i = 0; i < 1000 && !failing; ++i) {
    failing = !capture.next_packet_size();
    if (!failing) {
      if (auto n = capture.next_packet_size(); n && *n > 0) {
        std::vector<std::uint8_t> buffer(*n * format->block_align);
        (void)capture.read_packet(buffer);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(failing) << "the recording did not notice that its server is gone";

  const auto began = std::chrono::steady_clock::now();
  capture.wait(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
}

// The sound server kills the stream of a sink that goes away: the playback answers at once, not after the stall
// limit.
TEST(PulseServerLoss, RemovingTheOnlySinkEndsThePlaybackWithinASecond) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (scripts/test.sh starts one)";
  PrivateServer server;
  ASSERT_TRUE(server.start()) << "cannot start a private pulseaudio";
  const std::string restore = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", server.address().c_str(), 1);

  auto host = platform::linux_impl::make_audio_host();
  auto text = platform::linux_impl::make_text_service();
  auto output = audio_output::new_audio_output_state();
  auto clip = tone_wav(440, 60.0, 48000, 1);
  auto done = std::async(std::launch::async, [&] {
    return audio_output::play_audio_to_devices(*output, *host, *text, clip, {"device_lonely"});
  });
  // Decoding takes a while on a busy machine: the sink goes only once the stream plays on it.
  test_support::HelperOptions on_server;
  on_server.env = {"PULSE_SERVER=" + server.address()};
  auto playing = [&] {
    return !test_support::helper_output({"pactl", "list", "short", "sink-inputs"}, on_server).empty();
  };
  for (int i = 0; i < 300 && !playing(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(done.wait_for(0ms), std::future_status::timeout) << "the playback ended before the sink was removed";
  ASSERT_TRUE(playing()) << "the playback never reached the sink";
  ASSERT_EQ(test_support::run_helper({"pactl", "unload-module", "module-null-sink"}, on_server), 0);
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "the playback did not notice the removed sink";
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 1s);
  auto r = done.get();
  setenv("PULSE_SERVER", restore.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Failed to play to device Lonely: Failed to play stream: the device stopped taking samples");
}

}  // namespace
}  // namespace quillmar
