#pragma once
// The audio commands of the web interface: system-audio capture, output-device listing and playback.
namespace quillmar::audio {

void register_audio_commands();

}  // namespace quillmar::audio
