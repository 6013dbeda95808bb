/*
 * Registers the audio commands in a command table, each as a lambda that fetches its registered
 * state, its arguments and the platform from the command context, returns the first failure it
 * meets as the command's error, and otherwise calls into the capture, microphone-take or output
 * code. The three microphone-take commands share take_name, so a start, read and stop from the
 * same page address the same take. Read and stop both answer with the same object built by
 * piece_to_json.
 */
#include "audio/audio_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/commands.h"
#include "audio/audio_capture.h"
#include "audio/audio_output.h"
#include "audio/microphone_take.h"
#include "audio/wav.h"
#include "platform/platform.h"

namespace quillmar::audio {
namespace {

using app::CommandContext;
using app::CommandKind;
using app::Json;
using audio_capture::AudioCaptureState;
using audio_output::AudioOutputState;
using platform::Platform;

// A page's own take is named after its window; the chord's take is read by the pill's page as "hotkey".
Result<std::string> take_name(CommandContext& c) {
  // The argument is optional: when it is absent the name falls through to the window's own take
  // below.
  auto name = c.arg<std::optional<std::string>>("take");
  if (!name) return name.error();
  if (*name && **name == microphone::kHotkeyTake) return std::string(microphone::kHotkeyTake);
  // Any other explicit name is refused, so a page reaches only its own window's take or the hotkey
  // take.
  if (*name) return Error{"invalid args `take` for command `" + c.command() + "`: unknown take"};
  // E.g. a page in window "main" with no `take` argument gets the take "window:main".
  return "window:" + c.window_label();
}

// The samples as Base64 of 16-bit little-endian values, with where the take stands.
Json piece_to_json(const microphone::TakePiece& piece) {
  // Two bytes per sample: 480 samples become 960 bytes.
  std::vector<std::uint8_t> bytes(piece.samples.size() * 2);
  for (std::size_t i = 0; i < piece.samples.size(); ++i) {
    // Low byte first, then high byte: the value 0x1234 is written as 34 then 12.
    const auto v = static_cast<std::uint16_t>(piece.samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  Json out = Json::object();
  out["audio"] = audio_capture::base64_encode(bytes);
  out["sampleRate"] = piece.sample_rate;
  out["total"] = piece.total;
  out["recording"] = piece.recording;
  // A missing error is sent as JSON null rather than left out, so the key is present in every
  // answer.
  out["error"] = piece.error ? Json(*piece.error) : Json(nullptr);
  return out;
}

// A page polls its take several times a second; one that stops (reloaded, closed) ends it this long after.
constexpr std::chrono::milliseconds kReaderLimit{3000};

}  // namespace

// Adds eight commands, and each one looks up its state before anything else, so a command whose
// state was never registered fails before its arguments are read.
void register_audio_commands(app::CommandTable& table) {
  table.add({"start_system_audio_capture", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioCaptureState>();
    if (!state) return state.error();
    auto max = c.arg<std::uint32_t>("maxDurationSecs");
    if (!max) return max.error();
    auto system = c.state<Platform>();
    if (!system) return system.error();
    // The empty braces take CaptureTimings' defaults: 500 ms settle and 100 ms packet wait.
    audio_capture::CaptureEnv env{(*system)->audio, &c.app()->io(), {}};
    if (auto started = audio_capture::start_system_audio_capture(**state, *max, env); !started)
      return started.error();
    // Null answers a capture that was started; a device that fails to open is reported by the next
    // stop.
    return Json(nullptr);
  }});

  table.add({"stop_system_audio_capture", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioCaptureState>();
    if (!state) return state.error();
    // The default timings apply here, so the answer comes only after the 500 ms settle wait.
    auto wav = audio_capture::stop_system_audio_capture(**state);
    if (!wav) return wav.error();
    return Json(std::move(*wav));
  }});

  table.add({"start_microphone_take", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<microphone::MicrophoneState>();
    if (!state) return state.error();
    auto rate = c.arg<std::optional<std::uint32_t>>("sampleRate");
    if (!rate) return rate.error();
    auto system = c.state<Platform>();
    if (!system) return system.error();
    auto name = take_name(c);
    if (!name) return name.error();
    // A missing sampleRate falls back to the dictation rate; kReaderLimit lets the take end 3 s
    // after its page stops polling.
    if (auto begun = microphone::begin_take(**state, *(*system)->audio, *name,
                                            rate->value_or(microphone::kDictationSampleRate), kReaderLimit);
        !begun)
      return begun.error();
    return Json(nullptr);
  }});

  table.add({"read_microphone_take", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<microphone::MicrophoneState>();
    if (!state) return state.error();
    auto name = take_name(c);
    if (!name) return name.error();
    auto piece = microphone::read_take(**state, *name);
    if (!piece) return piece.error();
    return piece_to_json(*piece);
  }});

  table.add({"stop_microphone_take", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<microphone::MicrophoneState>();
    if (!state) return state.error();
    auto name = take_name(c);
    if (!name) return name.error();
    // end_take returns nothing to check; the stop answers with the same object a read gives, taken
    // after the end.
    microphone::end_take(**state, *name);
    auto piece = microphone::read_take(**state, *name);
    if (!piece) return piece.error();
    return piece_to_json(*piece);
  }});

  table.add({"list_audio_output_devices", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
               // The output state only has to exist: listing reads the platform's devices, not the
               // stop generation.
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
    // Blocks until each chosen device has played the clip in turn, or until a stop arrives.
    if (auto played = audio_output::play_audio_to_devices(**state, *(*system)->audio, *(*system)->text, *audio, *ids);
        !played)
      return played.error();
    return Json(nullptr);
  }});

  table.add({"stop_audio_playback", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<AudioOutputState>();
    if (!state) return state.error();
    // Only moves the stop generation on; a playback waiting in play_audio_to_devices sees it
    // within one poll interval.
    audio_output::stop_all_playback(**state);
    return Json(nullptr);
  }});
}

}  // namespace quillmar::audio
