/*
 * Records system audio from the platform's default loopback device on a detached thread and
 * returns it as Base64 WAV text. The capture thread and the commands share Locked cells in
 * AudioCaptureState for samples, the last error, sample rate, channel count and the stop sender.
 * Starting installs a new StopSender; sending on it, or dropping it, lets the watcher thread's
 * recv return, and the watcher then sets the stop flag the capture loop polls. Stopping drops the
 * sender, waits stop_settle, then reports the recorded error or encodes the samples. An optional
 * asio timer ends whichever capture is current once the maximum duration has passed.
 */
#include "audio/audio_capture.h"

#include <asio.hpp>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "audio/wav.h"

namespace quillmar::audio_capture {
namespace {

constexpr const char* kNoSamples =
    "No audio samples captured. Make sure audio is playing on your system during recording.";

// Waits for a message or the end of the channel, whichever comes first, and passes the stop on to the thread.
void watch_capture_stop(std::shared_ptr<Channel<StopMessage>> receiver, std::shared_ptr<std::atomic<bool>> flag) {
  // The received value is ignored: a message or a closed channel both mean stop.
  receiver->recv();
  flag->store(true);
}

// Holds the cell, not a sender: whichever capture's sender is in the cell when the timer fires is ended.
void auto_stop_capture(asio::io_context& io, std::shared_ptr<Locked<std::unique_ptr<StopSender>>> cell,
                       std::uint32_t max_duration_secs) {
  // The handler holds its own timer, so the timer lives until it fires.
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(max_duration_secs));
  timer->async_wait([timer, cell](const std::error_code&) {
    // take() empties the cell, so a later stop finds no sender left to drop.
    if (auto sender = cell->take()) sender->send();
  });
}

}  // namespace

std::shared_ptr<AudioCaptureState> new_audio_capture_state() { return std::make_shared<AudioCaptureState>(); }

void reset_capture_buffers(AudioCaptureState& state) {
  // Sample rate and channels are not reset here; the capture thread overwrites them from the
  // device's mix format.
  state.samples->set(std::vector<float>{});
  state.last_error->set(std::nullopt);
}

Result<void> start_system_audio_capture(AudioCaptureState& state, std::uint32_t max_duration_secs,
                                        const CaptureEnv& env) {
  reset_capture_buffers(state);
  // Each capture gets its own flag, so ending the earlier capture cannot stop this one.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<Channel<StopMessage>>();
  // The earlier capture's sender is dropped outside the lock; dropping it ends that capture.
  auto earlier = state.stop_sender->exchange(std::make_unique<StopSender>(channel));
  earlier.reset();

  try {
    std::thread(watch_capture_stop, channel, stop_flag).detach();
    std::thread(run_loopback_capture, env.host, state.last_error, state.sample_rate, state.channels, stop_flag,
                state.samples, env.timings.packet_wait)
        .detach();
  } catch (const std::system_error& e) {
    // Without its thread the capture cannot run: end it again so that nothing waits on it.
    state.stop_sender->take().reset();
    return Error{std::string("Failed to start the capture thread: ") + e.what()};
  }
  // Without an io_context there is no automatic stop; the capture runs until
  // stop_system_audio_capture.
  if (env.io) auto_stop_capture(*env.io, state.stop_sender, max_duration_secs);
  return {};
}

Result<std::string> stop_system_audio_capture(AudioCaptureState& state, const CaptureTimings& timings) {
  state.stop_sender->take().reset();
  // Gives the loop time to see the flag and append its last packet before the results are read.
  std::this_thread::sleep_for(timings.stop_settle);
  // A device failure is reported before the empty-samples message, since a failed start leaves no
  // samples.
  if (auto error = state.last_error->get()) return Error{*error};
  const std::vector<float> samples = state.samples->get();
  const std::uint32_t rate = state.sample_rate->get();
  const std::uint16_t channels = state.channels->get();
  if (samples.empty()) return Error{kNoSamples};
  auto wav = samples_to_wav(samples, rate, channels);
  if (!wav) return wav.error();
  return base64_encode(*wav);
}

void run_loopback_capture(platform::AudioHostPtr host, std::shared_ptr<Locked<std::optional<std::string>>> last_error,
                          std::shared_ptr<Locked<std::uint32_t>> sample_rate,
                          std::shared_ptr<Locked<std::uint16_t>> channels, std::shared_ptr<std::atomic<bool>> stop_flag,
                          std::shared_ptr<Locked<std::vector<float>>> samples, std::chrono::milliseconds packet_wait) {
  // Each failure is printed and stored in last_error, then the thread ends with no samples
  // recorded.
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    last_error->set(message);
  };
  auto device = host->default_loopback_device();
  if (!device) return fail("Failed to get audio device: " + device.message());
  auto& capture = **device;
  if (auto r = capture.activate(); !r) return fail("Failed to get audio client: " + r.message());
  auto format = capture.mix_format();
  if (!format) return fail("Failed to get mix format: " + format.message());
  // Rate and channels are stored before initialisation, so the WAV header uses the device's
  // format.
  sample_rate->set(format->sample_rate);
  channels->set(format->channels);
  if (auto r = capture.initialize(*format); !r) return fail("Failed to initialize audio client: " + r.message());
  if (auto r = capture.start(); !r) return fail("Failed to start stream: " + r.message());

  // A 32-bit format gives 4 bytes per sample.
  const std::size_t sample_bytes = format->bits_per_sample / 8u;
  std::vector<std::uint8_t> buffer;
  while (!stop_flag->load()) {
    auto frames = capture.next_packet_size();
    // Packet-size and read errors are only printed; the loop keeps going until the stop flag is
    // set.
    if (!frames) {
      std::fprintf(stderr, "Error getting next packet size: %s\n", frames.message().c_str());
    } else if (*frames > 0) {
      // Sized for a whole packet of interleaved samples: 480 frames of 4-byte stereo need 3840
      // bytes.
      buffer.assign(*frames * sample_bytes * format->channels, 0);
      auto read = capture.read_packet(buffer);
      if (!read) {
        std::fprintf(stderr, "Error reading from device: %s\n", read.message().c_str());
      } else if (*read > 0 && sample_bytes == 4 && format->channels != 0) {
        const std::size_t wanted = *read * format->channels;
        // The copy is capped at what the buffer holds: 480 frames by 2 channels is 960 floats,
        // which matches 3840 / 4.
        const std::size_t available = std::min(wanted, buffer.size() / 4);
        samples->with([&](std::vector<float>& out) {
          const std::size_t at = out.size();
          out.resize(at + available);
          std::memcpy(out.data() + at, buffer.data(), available * 4);  // little-endian IEEE floats
        });
      }
    }
    buffer.clear();
    // Waits up to packet_wait for the next packet, which also bounds how long the loop takes to
    // notice the stop flag.
    capture.wait(packet_wait);
  }
  // Closing the device stops the recording; nothing is printed on a normal end.
}

}  // namespace quillmar::audio_capture
