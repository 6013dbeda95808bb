#pragma once
// The pieces of the PulseAudio device layer that the host puts together.
#include <memory>

#include "platform/audio_host.h"
#include "platform/linux/pulse_connection.h"

namespace quillmar::platform::pulse {

OutputDevicePtr make_output_device(SinkInfo sink);
Result<std::unique_ptr<LoopbackCapture>> open_default_loopback();
Result<std::unique_ptr<MicrophoneStream>> open_default_microphone(std::uint32_t sample_rate,
                                                                  MicrophoneCallbacks callbacks);

}  // namespace quillmar::platform::pulse
