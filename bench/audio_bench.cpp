// Audio figures against a running PulseAudio server (scripts/services.sh starts a private one):
//  - time from the playback command to the first samples heard on the default sink's monitor;
//  - CPU time that the loopback capture costs per minute of recorded audio, and the stop's encoding cost.
// Prints the figures; it judges nothing.
#include <sys/resource.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/audio_output.h"
#include "audio/device_id.h"
#include "audio/wav.h"
#include "platform/linux/platform.h"

using namespace quillmar;
using Clock = std::chrono::steady_clock;

namespace {

// seconds * rate samples of a 440 Hz sine at amplitude 0.5. For example, 0.3 s at 48000 gives
// 14,400 samples. They are encoded as mono WAV, and .value() assumes the encoding succeeds.
std::vector<std::uint8_t> tone_wav(double seconds, std::uint32_t rate) {
  std::vector<float> s;
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i)
    s.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate)));
  return audio_capture::samples_to_wav(s, rate, 1).value();
}

// User plus system CPU time of the whole process, in seconds, counting every thread.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the monitor until a loud sample shows up; answers when it was read.
Clock::time_point first_loud_sample(platform::LoopbackCapture& cap, const std::atomic<bool>& give_up) {
  std::vector<std::uint8_t> buf;
  while (!give_up) {
    auto n = cap.next_packet_size();
    if (n && *n > 0) {
      // Room for *n frames at 8 bytes each, twice over. The read is then scanned as two floats per
      // frame.
      buf.assign(*n * 8 * 2, 0);
      auto k = cap.read_packet(buf);
      if (k && *k > 0) {
        const float* f = reinterpret_cast<const float*>(buf.data());
        // The threshold of 0.05 sits well below the tone's 0.5 amplitude, so the first sample
        // above it is taken as the tone arriving.
        for (std::size_t i = 0; i < *k * 2; ++i)
          if (std::abs(f[i]) > 0.05f) return Clock::now();
      }
      // Reads again at once while packets are waiting, and sleeps only when none are.
      continue;
    }
    cap.wait(std::chrono::milliseconds(5));
  }
  // An epoch-zero time point means not heard; `latency` tests for exactly that value.
  return Clock::time_point{};
}

// Reads and drops whatever the monitor holds.
void drain_monitor(platform::LoopbackCapture& cap, std::uint16_t block_align) {
  std::vector<std::uint8_t> buf;
  for (auto n = cap.next_packet_size(); n && *n > 0; n = cap.next_packet_size()) {
    // Sized with the format's block_align per frame.
    buf.assign(*n * block_align, 0);
    (void)cap.read_packet(buf);
  }
}

void latency(const platform::AudioHostPtr& host) {
  auto text = platform::linux_impl::make_text_service();
  auto state = audio_output::new_audio_output_state();
  auto def = host->default_output_device();
  if (!def) {
    std::printf("no default output device\n");
    return;
  }
  // The output device is addressed by the id derived from the default device's name, as the
  // playback call expects.
  const std::string id = audio_output::device_id_for_name(*text, def->name().value());
  const auto clip = tone_wav(0.3, 48000);

  // One monitor recording for all runs. A null sink that has just gained a recording keeps its idle timer (up to
  // two seconds) once, which says nothing about playback: let it settle first.
  auto cap = host->default_loopback_device();
  if (!cap) {
    std::printf("loopback: %s\n", cap.message().c_str());
    return;
  }
  auto& c = **cap;
  if (!c.activate()) {
    std::printf("loopback could not be activated\n");
    return;
  }
  auto fmt = c.mix_format();
  // The loopback is activated, then its mix format is read, then it is initialized with that
  // format and started; a failure at any step ends the measurement.
  if (!fmt || !c.initialize(*fmt) || !c.start()) {
    std::printf("loopback could not be started\n");
    return;
  }
  // About 2.5 s of draining in 20 ms waits, so the settling delay falls before the first run.
  for (auto end = Clock::now() + std::chrono::milliseconds(2500); Clock::now() < end;) {
    drain_monitor(c, fmt->block_align);
    c.wait(std::chrono::milliseconds(20));
  }

  std::vector<double> ms;
  for (int run = 0; run < 9; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Drained before each run, so leftover audio from an earlier tone is not taken for this run's
    // first loud sample.
    drain_monitor(c, fmt->block_align);
    std::atomic<bool> give_up{false};
    Clock::time_point heard{};
    // `heard` is written only by the listener and read only after join.
    std::thread listener([&] { heard = first_loud_sample(c, give_up); });
    const auto start = Clock::now();
    auto played = audio_output::play_audio_to_devices(*state, *host, *text, clip, {id});
    // give_up is set once the play call returns, so a tone first heard after that return counts as
    // not heard.
    give_up = true;
    listener.join();
    if (!played || heard == Clock::time_point{}) {
      std::printf("run %d: %s\n", run, played ? "tone not heard" : played.message().c_str());
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(heard - start).count());
  }
  if (ms.empty()) return;
  // Only successful runs are kept. With an even count, ms[size/2] is the upper of the two middle
  // values.
  std::sort(ms.begin(), ms.end());
  std::printf("playback start latency (command -> first samples read back from the sink's monitor, which adds its "
              "own ~20 ms fragment), %zu runs: median %.1f ms, min %.1f ms, max %.1f ms\n",
              ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
}

void capture_cpu(const platform::AudioHostPtr& host, int seconds) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The io_context runs on its own thread, and the work guard keeps run() from returning while the
  // capture has no work queued.
  std::thread runner([&] { io.run(); });
  auto state = audio_capture::new_audio_capture_state();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  (void)audio_capture::start_system_audio_capture(*state, 3600, {host, &io, {}});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Taking and dropping the stop sender ends the capture; the 300 ms sleep lets it finish before
  // CPU and samples are read.
  state->stop_sender->take().reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto samples = state->samples->get();
  // Seconds of audio = interleaved samples / channels / sample rate.
  const double audio_s = static_cast<double>(samples.size()) / state->channels->get() / state->sample_rate->get();
  if (audio_s <= 0) {
    std::printf("capture: no audio recorded (%s)\n", state->last_error->get().value_or("no error").c_str());
  } else {
    std::printf("loopback capture: %.1f s of audio in %.1f s, process CPU %.3f s -> %.2f CPU-seconds per minute of "
                "audio (%.2f %% of one core)\n",
                audio_s, wall, cpu, cpu / audio_s * 60.0, 100.0 * cpu / wall);
  }
  // The stop's encoding of one minute of 44.1 kHz stereo: WAV + Base64.
  std::vector<float> minute(44100 * 2 * 60);
  for (std::size_t i = 0; i < minute.size(); ++i) minute[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
  const auto e0 = Clock::now();
  auto wav = audio_capture::samples_to_wav(minute, 44100, 2);
  auto text = audio_capture::base64_encode(wav.value());
  const double enc = std::chrono::duration<double, std::milli>(Clock::now() - e0).count();
  std::printf("stop encoding of one minute (44.1 kHz stereo): WAV + Base64 %.1f ms, %.1f MB of text\n", enc,
              static_cast<double>(text.size()) / 1e6);
  // Shutdown order: drop the guard, stop the context, then join its thread.
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace

int main(int argc, char** argv) {
  // Without a server it prints how to start one and exits 0, so the benchmark run does not count
  // as failed.
  if (!std::getenv("PULSE_SERVER")) {
    std::printf("PULSE_SERVER is not set: start a server first (scripts/services.sh, qm_start_pulse)\n");
    return 0;
  }
  // Capture length in seconds from the first argument (atoi), 10 by default.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto host = platform::linux_impl::make_audio_host();
  latency(host);
  capture_cpu(host, seconds);
  return 0;
}
