// PulseAudio microphone: a 16-bit mono recording stream on the default source, opened for one take. The stream is
// pinned to that source: when the source goes away the take ends with an error instead of going on from another
// device.
#include <cstring>
#include <vector>

#include "platform/audio_host.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_output.h"

namespace quillmar::platform::pulse {
namespace {

// Short fragments: the first samples arrive within a few tens of milliseconds, and little is still on its way
// when the take ends.
constexpr pa_usec_t kFragmentUs = 10 * PA_USEC_PER_MSEC;

constexpr const char* kNoMicrophone =
    "No microphone found. Connect a microphone, or choose one as the input device in the system's sound settings.";

struct SourceQuery {
  Connection* connection;
  bool answered = false;
  bool found = false;
  bool monitor = false;
  std::string default_source;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (info && info->default_source_name) q->default_source = info->default_source_name;
  q->answered = true;
  q->connection->signal();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (eol == 0 && info) {
    q->found = true;
    q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  }
  if (eol != 0) q->connection->signal();
}

// The default source when it is a microphone; a monitor of an output (what the server falls back to when no
// input device exists) is not one.
Result<std::string> default_microphone(Connection& connection) {
  SourceQuery q{&connection};
  LoopLock lock(connection);
  if (!connection.wait_operation(pa_context_get_server_info(connection.context(), on_server, &q)) || !q.answered)
    return Error{connection.error_text()};
  if (q.default_source.empty()) return Error{kNoMicrophone};
  if (!connection.wait_operation(
          pa_context_get_source_info_by_name(connection.context(), q.default_source.c_str(), on_source, &q)) ||
      !q.found || q.monitor)
    return Error{kNoMicrophone};
  return q.default_source;
}

class PulseMicrophone final : public MicrophoneStream {
 public:
  PulseMicrophone(std::unique_ptr<Connection> connection, MicrophoneCallbacks callbacks)
      : connection_(std::move(connection)), callbacks_(std::move(callbacks)) {}

  ~PulseMicrophone() override {
    {
      LoopLock lock(*connection_);
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    connection_.reset();
  }

  Result<void> start(const std::string& source, std::uint32_t sample_rate) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = sample_rate;
    spec.channels = 1;
    if (!pa_sample_spec_valid(&spec)) return Error{"invalid sample rate for the microphone"};
    LoopLock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "Quillmar dictation", &spec, nullptr);
    if (!stream_) return Error{connection_->error_text()};
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return Error{connection_->error_text()};
    if (!connection_->wait_until([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY)
      return Error{connection_->error_text()};
    ready_ = true;
    return {};
  }

 private:
  static void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseMicrophone*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      const std::size_t count = bytes / 2;
      if (data) {
        // PulseAudio hands out fragments aligned to whole frames.
        self->piece_.resize(count);
        std::memcpy(self->piece_.data(), data, count * 2);
      } else {
        // A hole: the server had nothing for this stretch; it keeps its length, as silence.
        self->piece_.assign(count, 0);
      }
      pa_stream_drop(stream);
      if (self->callbacks_.on_samples && count > 0) self->callbacks_.on_samples(self->piece_.data(), count);
    }
  }

  static void on_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseMicrophone*>(user);
    self->connection_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (!self->ready_ || self->ended_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
    self->ended_ = true;
    if (self->callbacks_.on_failed)
      self->callbacks_.on_failed("The microphone stopped recording (" + self->connection_->error_text() +
                                 "): it was disconnected, or the sound server stopped.");
  }

  std::unique_ptr<Connection> connection_;
  MicrophoneCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;  // written under the loop lock, read by the callbacks
  bool ended_ = false;
  std::vector<std::int16_t> piece_;
};

}  // namespace

Result<std::unique_ptr<MicrophoneStream>> open_default_microphone(std::uint32_t sample_rate,
                                                                  MicrophoneCallbacks callbacks) {
  auto connection = Connection::open("Quillmar microphone");
  if (!connection) return Error{std::string(kNoMicrophone) + " (" + connection.message() + ")"};
  auto source = default_microphone(**connection);
  if (!source) return source.error();
  auto microphone = std::make_unique<PulseMicrophone>(std::move(*connection), std::move(callbacks));
  if (auto started = microphone->start(*source, sample_rate); !started)
    return Error{"The microphone could not be opened: " + started.message()};
  return std::unique_ptr<MicrophoneStream>(std::move(microphone));
}

}  // namespace quillmar::platform::pulse
