#pragma once
// An in-memory audio device layer: output devices whose streams pull samples on a thread of their own and keep
// what they were given, and a loopback device that hands out scripted packets. Each step can be made to fail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_host.h"

namespace quillmar::fakes {

using platform::CaptureFormat;
using platform::OutputDevicePtr;
using platform::SampleFormat;
using platform::StreamConfig;

class FakeOutputDevice : public platform::OutputDevice, public std::enable_shared_from_this<FakeOutputDevice> {
 public:
  explicit FakeOutputDevice(std::string name, StreamConfig config = {2, 48000, SampleFormat::F32})
      : name_(std::move(name)), config_(config) {}

  // ---- set-up ----
  bool fail_name = false;
  std::optional<std::string> config_error, build_error, play_error;
  std::size_t slots_per_callback = 480;
  std::chrono::milliseconds callback_period{2};
  // After this many callbacks the stream stops asking for data, as a removed device does.
  std::optional<int> stall_after_callbacks;
  // After this many callbacks the stream reports an error and asks for nothing more, as a killed stream does.
  std::optional<int> fail_after_callbacks;

  // ---- what happened ----
  std::atomic<int> streams_built{0};
  std::atomic<int> drains{0};
  std::atomic<int> open_streams{0};
  std::atomic<int> max_open_streams_seen{0};
  std::atomic<int> callbacks{0};
  // When the stream reported its failure (fail_after_callbacks).
  std::atomic<std::chrono::steady_clock::rep> failed_at{0};
  // Every slot value the stream was given, as numbers (floats, or the integer values of I16 / U16).
  std::vector<double> rendered() const {
    std::lock_guard lock(mu_);
    return rendered_;
  }
  // Set when the stream is built; the test can wait on it.
  std::atomic<bool> playing{false};

  Result<std::string> name() const override {
    if (fail_name) return Error{"name unavailable"};
    return name_;
  }
  Result<StreamConfig> default_output_config() const override {
    if (config_error) return Error{*config_error};
    return config_;
  }
  Result<std::unique_ptr<platform::OutputStream>> build_output_stream(const StreamConfig& config,
                                                                      platform::FillCallback fill,
                                                                      platform::StreamErrorCallback on_error) override;

  void record(const void* slots, std::size_t count, SampleFormat format) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < count; ++i) {
      switch (format) {
        case SampleFormat::F32: rendered_.push_back(static_cast<const float*>(slots)[i]); break;
        case SampleFormat::I16: rendered_.push_back(static_cast<const std::int16_t*>(slots)[i]); break;
        case SampleFormat::U16: rendered_.push_back(static_cast<const std::uint16_t*>(slots)[i]); break;
        default: break;
      }
    }
  }

 private:
  std::string name_;
  StreamConfig config_;
  mutable std::mutex mu_;
  std::vector<double> rendered_;
};

class FakeOutputStream : public platform::OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeOutputDevice> device, StreamConfig config, platform::FillCallback fill,
                   platform::StreamErrorCallback on_error)
      : device_(std::move(device)), config_(config), fill_(std::move(fill)), on_error_(std::move(on_error)) {
    int now = ++device_->open_streams;
    int seen = device_->max_open_streams_seen.load();
    while (now > seen && !device_->max_open_streams_seen.compare_exchange_weak(seen, now)) {
    }
  }
  ~FakeOutputStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    device_->playing = false;
    --device_->open_streams;
  }

  Result<void> play() override {
    if (device_->play_error) return Error{*device_->play_error};
    device_->playing = true;
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> slots(device_->slots_per_callback * 4);
      int n = 0;
      bool failed = false;
      while (!stop_) {
        if (!failed && device_->fail_after_callbacks && n >= *device_->fail_after_callbacks) {
          failed = true;
          device_->failed_at = std::chrono::steady_clock::now().time_since_epoch().count();
          if (on_error_) on_error_("Entity killed");
        }
        if (!failed && (!device_->stall_after_callbacks || n < *device_->stall_after_callbacks)) {
          fill_(slots.data(), device_->slots_per_callback);
          device_->record(slots.data(), device_->slots_per_callback, config_.format);
          ++n;
          ++device_->callbacks;
        }
        std::this_thread::sleep_for(device_->callback_period);
      }
    });
    return {};
  }

  void drain(const std::function<bool()>&, std::chrono::milliseconds) override { ++device_->drains; }

 private:
  std::shared_ptr<FakeOutputDevice> device_;
  StreamConfig config_;
  platform::FillCallback fill_;
  platform::StreamErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline Result<std::unique_ptr<platform::OutputStream>> FakeOutputDevice::build_output_stream(
    const StreamConfig& config, platform::FillCallback fill, platform::StreamErrorCallback on_error) {
  if (build_error) return Error{*build_error};
  ++streams_built;
  return std::unique_ptr<platform::OutputStream>(
      std::make_unique<FakeOutputStream>(shared_from_this(), config, std::move(fill), std::move(on_error)));
}

// A loopback device that delivers the packets queued into it, one per read.
class FakeLoopback : public platform::LoopbackCapture {
 public:
  struct Script {
    std::optional<std::string> activate_error, format_error, initialize_error, start_error;
    CaptureFormat format{48000, 2, 32, 8};
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    // Packets handed out in order (raw bytes of whole frames).
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::deque<std::vector<std::uint8_t>>> packets =
        std::make_shared<std::deque<std::vector<std::uint8_t>>>();
  };

  explicit FakeLoopback(Script script) : s_(std::move(script)) { ++*s_.alive; }
  ~FakeLoopback() override { --*s_.alive; }

  Result<void> activate() override { return s_.activate_error ? Result<void>(Error{*s_.activate_error}) : Result<void>(); }
  Result<CaptureFormat> mix_format() override {
    if (s_.format_error) return Error{*s_.format_error};
    return s_.format;
  }
  Result<void> initialize(const CaptureFormat&) override {
    return s_.initialize_error ? Result<void>(Error{*s_.initialize_error}) : Result<void>();
  }
  Result<void> start() override { return s_.start_error ? Result<void>(Error{*s_.start_error}) : Result<void>(); }
  Result<std::size_t> next_packet_size() override {
    std::lock_guard lock(*s_.mu);
    if (s_.packets->empty()) return std::size_t{0};
    return s_.packets->front().size() / s_.format.block_align;
  }
  Result<std::size_t> read_packet(std::vector<std::uint8_t>& buffer) override {
    std::lock_guard lock(*s_.mu);
    if (s_.packets->empty()) return std::size_t{0};
    auto packet = std::move(s_.packets->front());
    s_.packets->pop_front();
    std::memcpy(buffer.data(), packet.data(), std::min(buffer.size(), packet.size()));
    return packet.size() / s_.format.block_align;
  }
  void wait(std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(*s_.mu);
      if (!s_.packets->empty()) return;
    }
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
  }

 private:
  Script s_;
};

inline std::vector<std::uint8_t> float_packet(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The default microphone of the fake host: a test speaks into it and can make it fail, as a device that went away.
class FakeMicrophones {
 public:
  std::optional<std::string> open_error;  // the answer of every open while set (no microphone, say)
  std::atomic<int> opened{0};
  std::atomic<int> open_now{0};
  std::atomic<std::uint32_t> last_rate{0};

  // Hands samples to the open microphone, as its device thread would; false when none is open.
  bool speak(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(mu_);
    if (!callbacks_ || !callbacks_->on_samples) return false;
    callbacks_->on_samples(samples.data(), samples.size());
    return true;
  }
  // The open microphone's recording ends for good; false when none is open.
  bool fail(const std::string& error) {
    std::lock_guard lock(mu_);
    if (!callbacks_ || !callbacks_->on_failed) return false;
    auto cb = std::move(callbacks_);
    cb->on_failed(error);
    return true;
  }

  Result<std::unique_ptr<platform::MicrophoneStream>> open(std::uint32_t rate, platform::MicrophoneCallbacks cb) {
    if (open_error) return Error{*open_error};
    std::lock_guard lock(mu_);
    callbacks_ = std::make_unique<platform::MicrophoneCallbacks>(std::move(cb));
    ++opened;
    ++open_now;
    last_rate = rate;
    return std::unique_ptr<platform::MicrophoneStream>(std::make_unique<Stream>(*this));
  }

 private:
  struct Stream : platform::MicrophoneStream {
    explicit Stream(FakeMicrophones& owner) : owner_(owner) {}
    ~Stream() override {
      std::lock_guard lock(owner_.mu_);
      owner_.callbacks_.reset();
      --owner_.open_now;
    }
    FakeMicrophones& owner_;
  };
  std::mutex mu_;
  std::unique_ptr<platform::MicrophoneCallbacks> callbacks_;
};

class FakeAudioHost : public platform::AudioHost {
 public:
  FakeMicrophones microphone;
  std::vector<std::shared_ptr<FakeOutputDevice>> devices;
  std::shared_ptr<FakeOutputDevice> default_device;
  std::optional<std::string> enumerate_error;
  std::optional<std::string> loopback_error;
  FakeLoopback::Script loopback;
  std::atomic<int> enumerations{0};
  std::atomic<int> loopbacks_opened{0};
  // Runs inside every enumeration (to let a test act at that moment, e.g. stop a playback mid-start).
  std::function<void()> on_enumerate;

  Result<std::vector<OutputDevicePtr>> output_devices() override {
    ++enumerations;
    if (on_enumerate) on_enumerate();
    if (enumerate_error) return Error{*enumerate_error};
    return std::vector<OutputDevicePtr>(devices.begin(), devices.end());
  }
  OutputDevicePtr default_output_device() override { return default_device; }
  Result<std::unique_ptr<platform::LoopbackCapture>> default_loopback_device() override {
    // Counted once the device lives, so that "opened once and no device alive" means it was closed again.
    std::unique_ptr<platform::LoopbackCapture> device;
    if (!loopback_error) device = std::make_unique<FakeLoopback>(loopback);
    ++loopbacks_opened;
    if (loopback_error) return Error{*loopback_error};
    return device;
  }
  Result<std::unique_ptr<platform::MicrophoneStream>> open_default_microphone(
      std::uint32_t sample_rate, platform::MicrophoneCallbacks callbacks) override {
    return microphone.open(sample_rate, std::move(callbacks));
  }
};

}  // namespace quillmar::fakes
