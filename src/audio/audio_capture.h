#pragma once
// Loopback recording of system audio: the registered capture state, the start and stop command bodies, the
// two small tasks that carry a stop to the capture thread, and the capture thread itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/channel.h"
#include "app/locked.h"
#include "app/result.h"
#include "platform/audio_host.h"

namespace asio {
class io_context;
}

namespace quillmar::audio_capture {

struct StopMessage {};

// The only sending end of a capture's stop channel: sending or dropping it ends that capture.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<Channel<StopMessage>> channel) : channel_(std::move(channel)) {}
  ~StopSender() { channel_->close(); }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  void send() { channel_->send(StopMessage{}); }

 private:
  std::shared_ptr<Channel<StopMessage>> channel_;
};

// Each field is a cell of its own, shared with the capture thread and the tasks of the capture that started them,
// so a thread that outlives its command still writes the registered state.
struct AudioCaptureState {
  static constexpr const char* kDisplayName = "quillmar::audio_capture::AudioCaptureState";

  std::shared_ptr<Locked<std::vector<float>>> samples = std::make_shared<Locked<std::vector<float>>>();
  std::shared_ptr<Locked<std::uint32_t>> sample_rate = std::make_shared<Locked<std::uint32_t>>(44100);
  std::shared_ptr<Locked<std::uint16_t>> channels = std::make_shared<Locked<std::uint16_t>>(2);
  std::shared_ptr<Locked<std::unique_ptr<StopSender>>> stop_sender =
      std::make_shared<Locked<std::unique_ptr<StopSender>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> last_error =
      std::make_shared<Locked<std::optional<std::string>>>();
};

std::shared_ptr<AudioCaptureState> new_audio_capture_state();

struct CaptureTimings {
  std::chrono::milliseconds stop_settle{500};  // the stop's wait before it reads the recording
  std::chrono::milliseconds packet_wait{100};  // the capture thread's longest wait for a packet
};

// What a start needs besides the state: the device layer and the runtime whose timer ends the capture.
struct CaptureEnv {
  platform::AudioHostPtr host;
  asio::io_context* io = nullptr;
  CaptureTimings timings;
};

void reset_capture_buffers(AudioCaptureState& state);

// Answers at once; the thread opens the device on its own and keeps a setup failure for the next stop.
Result<void> start_system_audio_capture(AudioCaptureState& state, std::uint32_t max_duration_secs,
                                        const CaptureEnv& env);

// The recording as the Base64 text of a 16-bit PCM WAV file, after the stop's wait.
Result<std::string> stop_system_audio_capture(AudioCaptureState& state, const CaptureTimings& timings = {});

// The capture thread's body: records the default output device until `stop_flag` is set.
void run_loopback_capture(platform::AudioHostPtr host, std::shared_ptr<Locked<std::optional<std::string>>> last_error,
                          std::shared_ptr<Locked<std::uint32_t>> sample_rate,
                          std::shared_ptr<Locked<std::uint16_t>> channels, std::shared_ptr<std::atomic<bool>> stop_flag,
                          std::shared_ptr<Locked<std::vector<float>>> samples, std::chrono::milliseconds packet_wait);

}  // namespace quillmar::audio_capture
