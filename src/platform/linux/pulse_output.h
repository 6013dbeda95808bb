#pragma once
// The pieces of the PulseAudio device layer that the host puts together.
#include <memory>

#include "platform/audio_host.h"
#include "platform/linux/pulse_connection.h"

namespace quillmar::platform::pulse {

OutputDevicePtr make_output_device(SinkInfo sink);
Result<std::unique_ptr<LoopbackCapture>> open_default_loopback();

}  // namespace quillmar::platform::pulse
