// PulseAudio loopback: a float recording stream on the monitor source of the default sink.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/audio_host.h"
#include "platform/linux/platform.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_output.h"

namespace quillmar::platform::pulse {
namespace {

// Fragments of this length keep the recording close behind what is played.
constexpr pa_usec_t kFragmentUs = 20 * PA_USEC_PER_MSEC;

// Records the monitor source as 32-bit float frames at the sink's own rate and channels. The calls
// go in this order: activate creates the stream, mix_format reports its format, initialize
// connects it corked, and start uncorks it. After that, a capture thread uses next_packet_size,
// read_packet and wait. At most one server fragment is held peeked at a time, tracked by peeked_,
// and it is touched only under the loop lock.
class PulseLoopbackCapture final : public LoopbackCapture {
 public:
  PulseLoopbackCapture(std::unique_ptr<Connection> connection, SinkInfo sink)
      : connection_(std::move(connection)), sink_(std::move(sink)) {}

  // The callbacks are cleared under the loop lock before disconnecting, so the loop thread cannot
  // call into an object being destroyed. A fragment still peeked is dropped first. The connection
  // is reset only after the lock scope ends, because its destructor takes the loop lock itself and
  // stops the loop thread.
  ~PulseLoopbackCapture() override {
    {
      LoopLock lock(*connection_);
      if (stream_) {
        if (peeked_) pa_stream_drop(stream_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    connection_.reset();
  }

  // Only creates the stream; it stays unconnected until initialize. Both callbacks receive `this`,
  // so the object must not move while the stream exists.
  Result<void> activate() override {
    spec_.format = PA_SAMPLE_FLOAT32LE;
    spec_.rate = sink_.spec.rate;
    spec_.channels = sink_.spec.channels;
    // The sink's spec can carry values the stream cannot use, such as a zero rate or zero
    // channels; these are caught here, before any stream exists.
    if (!pa_sample_spec_valid(&spec_)) return Error{"invalid sample specification of the output device"};
    pa_channel_map map = sink_.channel_map;
    LoopLock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "Quillmar system audio", &spec_, &map);
    if (!stream_) return Error{connection_->error_text()};
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    return {};
  }

  // The format is the one fixed in activate. For example, a 48000 Hz stereo sink gives block_align
  // = 2 channels × 4 bytes = 8.
  Result<CaptureFormat> mix_format() override {
    if (!stream_) return Error{"the recording stream is not open"};
    CaptureFormat f;
    f.sample_rate = spec_.rate;
    f.channels = spec_.channels;
    f.bits_per_sample = 32;
    f.block_align = static_cast<std::uint16_t>(pa_frame_size(&spec_));
    return f;
  }

  // The requested format is ignored; the stream keeps the spec from activate, so activate must
  // come first. Only fragsize is chosen; -1 leaves the other fields to the server. For example, 20
  // ms at 48000 Hz stereo float is 960 frames × 8 = 7680 bytes.
  Result<void> initialize(const CaptureFormat&) override {
    LoopLock lock(*connection_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, sink_.monitor_source.c_str(), &attr, flags) < 0)
      return Error{connection_->error_text()};
    // on_state signals the loop on every state change. A time-out, FAILED or TERMINATED all end in
    // an error.
    if (!connection_->wait_until([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY)
      return Error{connection_->error_text()};
    return {};
  }

  Result<void> start() override {
    LoopLock lock(*connection_);
    // on_success signals the loop that wait_operation is sleeping on, so the uncork is confirmed
    // before start returns.
    if (!connection_->wait_operation(pa_stream_cork(stream_, 0, on_success, connection_.get())))
      return Error{connection_->error_text()};
    return {};
  }

  // Returns the frame count of the held fragment, peeking one if none is held. The count is 0 when
  // the server has nothing queued. A hole counts with its length.
  Result<std::size_t> next_packet_size() override {
    LoopLock lock(*connection_);
    if (auto r = peek_locked(); !r) return r.error();
    return peeked_bytes_ / pa_frame_size(&spec_);
  }

  // The buffer must already be at least one fragment long, and its size is left unchanged. The
  // return value is the number of frames copied. A fragment too big for the buffer is dropped and
  // lost, so the next call does not fail again on the same fragment.
  Result<std::size_t> read_packet(std::vector<std::uint8_t>& buffer) override {
    LoopLock lock(*connection_);
    if (auto r = peek_locked(); !r) return r.error();
    if (!peeked_) return std::size_t{0};
    const std::size_t frame = pa_frame_size(&spec_);
    // Division rounds down, so a trailing partial frame is discarded along with the fragment.
    const std::size_t frames = peeked_bytes_ / frame;
    const std::size_t bytes = frames * frame;
    if (buffer.size() < bytes) {
      drop_locked();
      return Error{"the packet is larger than its buffer"};
    }
    // A hole in the recording (data == null) reads as silence: the buffer comes zero-filled.
    if (peeked_data_) std::memcpy(buffer.data(), peeked_data_, bytes);
    drop_locked();
    return frames;
  }

  // `seen` is read before the readiness check. An arrival between the check and the wait therefore
  // still changes the counter, and the wait ends at once instead of sleeping for the whole limit.
  void wait(std::chrono::milliseconds limit) override {
    const std::uint64_t seen = arrivals_.load();
    {
      LoopLock lock(*connection_);
      if (peeked_) return;
      // (size_t)-1 is the error answer of a stream that is no longer ready (the server went away): nothing is
      // waiting then, and returning at once would make the capture loop spin.
      const std::size_t readable = stream_ ? pa_stream_readable_size(stream_) : 0;
      if (readable > 0 && readable != static_cast<std::size_t>(-1)) return;
    }
    // wake_mu_ is separate from the loop lock, so the callbacks, which run with the loop locked,
    // can notify while this thread holds no loop lock.
    std::unique_lock lock(wake_mu_);
    wake_.wait_for(lock, limit, [&] { return arrivals_.load() != seen; });
  }

 private:
  // Caller holds the loop lock. An already held fragment is reused, never peeked twice. A
  // zero-byte peek means nothing is queued and leaves the state unpeeked. A stream that failed or
  // ended reports the context's error.
  Result<void> peek_locked() {
    if (peeked_) return {};
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return Error{connection_->error_text()};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return Error{connection_->error_text()};
    if (bytes == 0) return {};
    peeked_ = true;
    peeked_data_ = data;
    peeked_bytes_ = bytes;
    return {};
  }

  // After pa_stream_drop the peeked pointer is invalid, so all three fields are cleared together.
  // This is called only while a fragment is held.
  void drop_locked() {
    pa_stream_drop(stream_);
    peeked_ = false;
    peeked_data_ = nullptr;
    peeked_bytes_ = 0;
  }

  static void on_success(pa_stream*, int, void* user) { static_cast<Connection*>(user)->signal(); }

  // Wakes both kinds of waiter: wait_until in initialize and a capture thread in wait. A failed
  // stream thus ends wait early, and the next peek reports the error.
  static void on_state(pa_stream*, void* user) {
    auto* self = static_cast<PulseLoopbackCapture*>(user);
    self->connection_->signal();
    self->wake();
  }

  static void on_read(pa_stream*, std::size_t, void* user) { static_cast<PulseLoopbackCapture*>(user)->wake(); }

  // The counter is raised before the mutex is taken, and wait's predicate reads it under that
  // mutex, so a notify cannot slip past a waiter about to sleep.
  void wake() {
    arrivals_.fetch_add(1);
    std::lock_guard lock(wake_mu_);
    wake_.notify_all();
  }

  std::unique_ptr<Connection> connection_;
  SinkInfo sink_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  bool peeked_ = false;
  const void* peeked_data_ = nullptr;
  std::size_t peeked_bytes_ = 0;
  std::atomic<std::uint64_t> arrivals_{0};
  std::mutex wake_mu_;
  std::condition_variable wake_;
};

}  // namespace

// The connection used for the sink lookup is handed to the capture, which owns it from then on.
// Opening fails when the server names no default sink or that sink has no monitor source.
Result<std::unique_ptr<LoopbackCapture>> open_default_loopback() {
  auto connection = Connection::open("Quillmar system audio");
  if (!connection) return connection.error();
  auto sink_name = default_sink_name(**connection);
  if (!sink_name) return sink_name.error();
  auto sink = sink_by_name(**connection, *sink_name);
  if (!sink) return sink.error();
  if (sink->monitor_source.empty()) return Error{"the default output device has no monitor"};
  return std::unique_ptr<LoopbackCapture>(
      std::make_unique<PulseLoopbackCapture>(std::move(*connection), std::move(*sink)));
}

}  // namespace quillmar::platform::pulse

namespace quillmar::platform::linux_impl {
namespace {

// Each query opens a fresh connection that closes on return; only streams keep a connection open.
class PulseHost final : public AudioHost {
 public:
  Result<std::vector<OutputDevicePtr>> output_devices() override {
    auto connection = pulse::Connection::open("Quillmar");
    if (!connection) return connection.error();
    auto sinks = pulse::list_sinks(**connection);
    if (!sinks) return sinks.error();
    std::vector<OutputDevicePtr> out;
    for (auto& sink : *sinks) out.push_back(pulse::make_output_device(std::move(sink)));
    return out;
  }

  // Every failure becomes nullptr, and the error text is discarded.
  OutputDevicePtr default_output_device() override {
    auto connection = pulse::Connection::open("Quillmar");
    if (!connection) return nullptr;
    auto name = pulse::default_sink_name(**connection);
    if (!name) return nullptr;
    auto sink = pulse::sink_by_name(**connection, *name);
    if (!sink) return nullptr;
    return pulse::make_output_device(std::move(*sink));
  }

  Result<std::unique_ptr<LoopbackCapture>> default_loopback_device() override { return pulse::open_default_loopback(); }

  Result<std::unique_ptr<MicrophoneStream>> open_default_microphone(std::uint32_t sample_rate,
                                                                    MicrophoneCallbacks callbacks) override {
    return pulse::open_default_microphone(sample_rate, std::move(callbacks));
  }
};

}  // namespace

AudioHostPtr make_audio_host() { return std::make_shared<PulseHost>(); }

}  // namespace quillmar::platform::linux_impl
