#include "audio/audio_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/commands.h"
#include "audio/audio_capture.h"
#include "audio/audio_output.h"
#include "platform/platform.h"

namespace quillmar::audio {
namespace {

using app::CommandContext;
using app::CommandKind;
using app::Json;
using audio_capture::AudioCaptureState;
using audio_output::AudioOutputState;
using platform::Platform;

}  // namespace

void register_audio_commands(app::CommandTable& table) {
  table.add({"start_system_audio_capture", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioCaptureState>();
    if (!state) return state.error();
    auto max = c.arg<std::uint32_t>("maxDurationSecs");
    if (!max) return max.error();
    auto system = c.state<Platform>();
    if (!system) return system.error();
    audio_capture::CaptureEnv env{(*system)->audio, &c.app()->io(), {}};
    if (auto started = audio_capture::start_system_audio_capture(**state, *max, env); !started)
      return started.error();
    return Json(nullptr);
  }});

  table.add({"stop_system_audio_capture", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioCaptureState>();
    if (!state) return state.error();
    auto wav = audio_capture::stop_system_audio_capture(**state);
    if (!wav) return wav.error();
    return Json(std::move(*wav));
  }});

  table.add({"list_audio_output_devices", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
               if (auto state = c.state<AudioOutputState>(); !state) return state.error();
               auto system = c.state<Platform>();
               if (!system) return system.error();
               auto devices = audio_output::list_output_devices(*(*system)->audio, *(*system)->text);
               if (!devices) return devices.error();
               return audio_output::to_json(*devices);
             }});

  table.add({"play_audio_to_devices", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioOutputState>();
    if (!state) return state.error();
    auto audio = c.arg<std::vector<std::uint8_t>>("audioData");
    if (!audio) return audio.error();
    auto ids = c.arg<std::vector<std::string>>("deviceIds");
    if (!ids) return ids.error();
    auto system = c.state<Platform>();
    if (!system) return system.error();
    if (auto played = audio_output::play_audio_to_devices(**state, *(*system)->audio, *(*system)->text, *audio, *ids);
        !played)
      return played.error();
    return Json(nullptr);
  }});

  table.add({"stop_audio_playback", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioOutputState>();
    if (!state) return state.error();
    audio_output::stop_all_playback(**state);
    return Json(nullptr);
  }});
}

}  // namespace quillmar::audio
