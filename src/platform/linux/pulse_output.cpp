// PulseAudio output: the sinks as output devices and one playback stream per device, each on a main loop thread
// of its own.
#include <cstring>
#include <thread>

#include "platform/audio_host.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_output.h"

namespace quillmar::platform::pulse {
namespace {

// The server-side buffer. Closing the stream drops it, so a stop still silences at once; the first samples go out
// as soon as it is filled, which happens in one go. Shorter buffers underrun on a busy machine (audible gaps).
constexpr pa_usec_t kTargetLatencyUs = 250 * PA_USEC_PER_MSEC;

// A playback stream with its own connection and loop thread. fill_ runs on that thread with the
// loop locked to produce samples. connect must succeed before play or drain is called.
class PulseOutputStream final : public OutputStream {
 public:
  PulseOutputStream(std::unique_ptr<Connection> connection, FillCallback fill, StreamErrorCallback on_error)
      : connection_(std::move(connection)), fill_(std::move(fill)), on_error_(std::move(on_error)) {}

  // Clearing the callbacks first means the loop thread cannot call fill_ or on_error_ while the
  // object is being destroyed.
  ~PulseOutputStream() override {
    {
      LoopLock lock(*connection_);
      if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);  // drops whatever the server still buffers
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();  // stops the main loop thread before returning
  }

  // Only F32 and I16 are accepted. sample_size_ is the bytes of one sample, and frame_size_ is
  // sample_size_ × channels; stereo I16 gives 4. The sink's channel map is reused when its channel
  // count matches; otherwise a default map for the requested count is built.
  Result<void> connect(const SinkInfo& sink, const StreamConfig& config) {
    pa_sample_spec spec{};
    switch (config.format) {
      case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32LE; sample_size_ = 4; break;
      case SampleFormat::I16: spec.format = PA_SAMPLE_S16LE; sample_size_ = 2; break;
      default: return Error{std::string("sample format ") + sample_format_name(config.format) + " is not offered"};
    }
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) return Error{"invalid sample specification"};
    frame_size_ = pa_frame_size(&spec);
    pa_channel_map map;
    if (sink.channel_map.channels == spec.channels) map = sink.channel_map;
    else pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    LoopLock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "Quillmar playback", &spec, &map);
    if (!stream_) return Error{connection_->error_text()};
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The target length is derived from 250 ms. For example, 48000 Hz stereo float gives 12000
    // frames × 8 = 96000 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Starts corked, so nothing is heard until play uncorks it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return Error{connection_->error_text()};
    if (!connection_->wait_until([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY)
      return Error{connection_->error_text()};
    return {};
  }

  Result<void> play() override {
    LoopLock lock(*connection_);
    // Confirmed through on_success signalling the loop, so play returns only after the server has
    // applied the uncork.
    if (!connection_->wait_operation(pa_stream_cork(stream_, 0, on_success, connection_.get())))
      return Error{connection_->error_text()};
    return {};
  }

  // Setting draining_ stops on_write from feeding new data, and the server plays out what it
  // holds; draining_ is never reset. The operation is polled every 5 ms, taking the lock only
  // briefly, so cancelled() runs without the loop lock held. The wait ends on completion, on
  // cancellation or at the limit, and a drain still running is cancelled.
  void drain(const std::function<bool()>& cancelled, std::chrono::milliseconds limit) override {
    pa_operation* op = nullptr;
    {
      LoopLock lock(*connection_);
      draining_ = true;
      op = pa_stream_drain(stream_, on_success, connection_.get());
    }
    // A null op means the drain request could not be sent, so there is nothing to wait for.
    if (!op) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pa_operation_state_t state;
      {
        LoopLock lock(*connection_);
        state = pa_operation_get_state(op);
      }
      if (state != PA_OPERATION_RUNNING || cancelled() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    LoopLock lock(*connection_);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }

 private:
  static void on_success(pa_stream*, int, void* user) { static_cast<Connection*>(user)->signal(); }

  // on_error_ runs on the loop thread with the loop locked. The signal lets the wait_until in
  // connect see each state change.
  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseOutputStream*>(user);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error_) self->on_error_(self->connection_->error_text());
    self->connection_->signal();
  }

  // On the main loop thread, with the loop locked.
  static void on_write(pa_stream* s, std::size_t nbytes, void* user) {
    auto* self = static_cast<PulseOutputStream*>(user);
    if (self->draining_) return;  // what was handed over plays out; nothing more is added
    // begin_write treats n as both input and output, and n is trimmed to whole frames; for
    // example, 1003 bytes with 8-byte frames becomes 1000. fill_ receives a count of samples
    // across all channels, so 1000 bytes of float gives 250. If a write call fails, the rest of
    // the request stays unfilled.
    while (nbytes >= self->frame_size_) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      n -= n % self->frame_size_;
      // Less than one frame fits, so the offered buffer is handed back with cancel_write instead
      // of being written.
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      self->fill_(data, n / self->sample_size_);
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= n;
    }
  }

  std::unique_ptr<Connection> connection_;
  FillCallback fill_;
  StreamErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  std::size_t sample_size_ = 4;
  std::size_t frame_size_ = 4;
  bool draining_ = false;
};

// Holds only the sink's description. Each stream built from it opens its own connection.
class PulseOutputDevice final : public OutputDevice {
 public:
  explicit PulseOutputDevice(SinkInfo sink) : sink_(std::move(sink)) {}

  // Returns the friendly description, not the server's sink name.
  Result<std::string> name() const override { return sink_.description; }

  // The server converts whatever we send, so the device offers the sink's own rate and channels, and 16-bit
  // integers when the sink itself is 16-bit, floats otherwise.
  Result<StreamConfig> default_output_config() const override {
    StreamConfig c;
    c.channels = sink_.spec.channels;
    c.sample_rate = sink_.spec.rate;
    c.format = (sink_.spec.format == PA_SAMPLE_S16LE || sink_.spec.format == PA_SAMPLE_S16BE) ? SampleFormat::I16
                                                                                                : SampleFormat::F32;
    return c;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, FillCallback fill,
                                                            StreamErrorCallback on_error) override {
    // If connect fails, the stream and its new connection are destroyed on return.
    auto connection = Connection::open("Quillmar playback");
    if (!connection) return connection.error();
    auto stream = std::make_unique<PulseOutputStream>(std::move(*connection), std::move(fill), std::move(on_error));
    if (auto r = stream->connect(sink_, config); !r) return r.error();
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  SinkInfo sink_;
};

}  // namespace

OutputDevicePtr make_output_device(SinkInfo sink) { return std::make_shared<PulseOutputDevice>(std::move(sink)); }

}  // namespace quillmar::platform::pulse
