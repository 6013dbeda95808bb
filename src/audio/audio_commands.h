#pragma once
// The audio commands of the web interface: system-audio capture, output-device listing and playback.
#include "app/commands.h"

namespace quillmar::audio {

void register_audio_commands(app::CommandTable& table);

}  // namespace quillmar::audio
