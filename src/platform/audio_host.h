#pragma once
// The audio device seam: the output devices with their default configuration and output streams, and the
// loopback recording of what the default output device plays. Each step is its own call so that the shared
// logic in src/audio/ can tell which step failed and answer that step's text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/result.h"

namespace quillmar::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
inline const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Called on the stream's own thread whenever the device wants data: `slots` points at `count` samples of the
// stream's sample type (float for F32, int16_t for I16, uint16_t for U16), all of which must be written.
using FillCallback = std::function<void(void* slots, std::size_t count)>;
// Called on the stream's own thread when the stream has failed for good (its device went away, the sound server
// killed it): it asks for no more data afterwards.
using StreamErrorCallback = std::function<void(const std::string& error)>;

class OutputStream {
 public:
  // Closing stops the stream at once (whatever is still buffered is dropped) and ends its thread before it returns.
  virtual ~OutputStream() = default;
  virtual Result<void> play() = 0;
  // Stops asking for data and waits until what was handed over has been rendered. Returns early, with the
  // buffered audio dropped, as soon as `cancelled` answers true, and after `limit` at the latest.
  virtual void drain(const std::function<bool()>& cancelled, std::chrono::milliseconds limit) = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  // The stream starts paused; play() starts it.
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, FillCallback fill,
                                                                    StreamErrorCallback on_error) = 0;
};

using OutputDevicePtr = std::shared_ptr<OutputDevice>;

struct CaptureFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;  // container bits of one sample
  std::uint16_t block_align = 0;      // bytes of one frame
};

// A loopback recording of the default output device, driven step by step from the capture thread.
class LoopbackCapture {
 public:
  // Stops the recording (if it runs) and releases everything.
  virtual ~LoopbackCapture() = default;
  virtual Result<void> activate() = 0;
  virtual Result<CaptureFormat> mix_format() = 0;
  virtual Result<void> initialize(const CaptureFormat& format) = 0;
  virtual Result<void> start() = 0;
  // Frames in the next packet; 0 when none is waiting.
  virtual Result<std::size_t> next_packet_size() = 0;
  // Reads the next packet into `buffer` (sized by the caller for next_packet_size() frames) and answers the frames
  // read.
  virtual Result<std::size_t> read_packet(std::vector<std::uint8_t>& buffer) = 0;
  // Waits until data is waiting or `limit` has passed.
  virtual void wait(std::chrono::milliseconds limit) = 0;
};

// An open microphone: 16-bit mono samples arrive on the stream's own thread until it is closed. Closing it
// (dropping it) closes the device and ends its thread before it returns.
class MicrophoneStream {
 public:
  virtual ~MicrophoneStream() = default;
};

struct MicrophoneCallbacks {
  // Called on the stream's thread with each piece the device has recorded, in order and without gaps.
  std::function<void(const std::int16_t* samples, std::size_t count)> on_samples;
  // Called once on the stream's thread when the recording has ended for good (the device went away, the sound
  // server failed); nothing arrives afterwards.
  std::function<void(const std::string& error)> on_failed;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every output device, in the system's order.
  virtual Result<std::vector<OutputDevicePtr>> output_devices() = 0;
  // The system's default output device, or null when there is none or it cannot be found.
  virtual OutputDevicePtr default_output_device() = 0;
  // The default output device, opened for a loopback recording.
  virtual Result<std::unique_ptr<LoopbackCapture>> default_loopback_device() = 0;
  // The system's default microphone, recording from now on at `sample_rate`, one channel. A system with no
  // microphone answers an error that says so.
  virtual Result<std::unique_ptr<MicrophoneStream>> open_default_microphone(std::uint32_t sample_rate,
                                                                            MicrophoneCallbacks callbacks) = 0;
};

using AudioHostPtr = std::shared_ptr<AudioHost>;

}  // namespace quillmar::platform
