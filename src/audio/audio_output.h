#pragma once
// Output devices and playback: the device list with its stored ids, the playback of one decoded clip on the
// chosen devices one after another, and the stop that silences every running playback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/result.h"
#include "platform/audio_host.h"
#include "platform/text.h"

namespace quillmar::audio_output {

struct AudioOutputState {
  static constexpr const char* kDisplayName = "quillmar::audio_output::AudioOutputState";

  // The stop generation, shared with every playing stream. A stop moves it on; a playback ends as soon as it
  // differs from the value the playback took when it began. So a stop ends every playback begun before it and
  // never one begun after it, however the calls interleave.
  std::shared_ptr<std::atomic<std::uint64_t>> stop_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

std::shared_ptr<AudioOutputState> new_audio_output_state();

// What a playback reads to know whether it has been stopped.
struct StopToken {
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t mine = 0;
  bool stopped() const { return generation->load(std::memory_order_relaxed) != mine; }
};

struct OutputDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
};
nlohmann::json to_json(const std::vector<OutputDeviceInfo>& devices);

// "Failed to enumerate output devices: {}", "Failed to get device name: {}".
Result<std::vector<OutputDeviceInfo>> list_output_devices(platform::AudioHost& host, platform::TextService& text);

// The device when its id is one of `requested_ids` (logged to standard error), else null.
platform::OutputDevicePtr match_output_device(platform::OutputDevicePtr device, platform::TextService& text,
                                              const std::vector<std::string>& requested_ids);

// Prints the two stop lines and moves the stop generation on.
void stop_all_playback(AudioOutputState& state);

// Waits and limits of one device's playback; tests shorten them.
struct PlaybackTimings {
  std::chrono::milliseconds poll{10};
  // A device that stops asking for samples (a removed sink) would otherwise hold the command forever.
  std::chrono::milliseconds stall_limit{5000};
  std::chrono::milliseconds drain_limit{2000};
};

// ---- preparation for one device (pure) ----
// Nearest earlier frame, no filtering; the result keeps the input's channel count.
std::vector<float> resample_nearest(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t from_rate,
                                    std::uint32_t to_rate);
// Extra output channels repeat the last input channel; surplus input channels are dropped.
std::vector<float> map_channels(const std::vector<float>& samples, std::uint16_t from_channels,
                                std::uint16_t to_channels);
// The value written to a stream of the device's sample type.
std::int16_t to_i16_sample(float s);
std::uint16_t to_u16_sample(float s);

// Plays the samples on one device until they have been handed over and rendered, or until `stop` says stopped.
Result<void> play_to_device(platform::OutputDevice& device, std::vector<float> samples, std::uint32_t sample_rate,
                            std::uint16_t channels, const StopToken& stop, const PlaybackTimings& timings = {});

// The whole playback command after its arguments are decoded.
Result<void> play_audio_to_devices(AudioOutputState& state, platform::AudioHost& host, platform::TextService& text,
                                   const std::vector<std::uint8_t>& audio_data,
                                   const std::vector<std::string>& device_ids, const PlaybackTimings& timings = {});

}  // namespace quillmar::audio_output
