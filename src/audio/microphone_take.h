#pragma once
// Microphone takes recorded by the shell itself: the device opens the moment a take is asked for (the dictation
// chord's press, or the page's Record button) and closes when it ends, and the page reads the samples while the
// take runs. Each take has a name: the chord's take, or the take of the window that started it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/result.h"
#include "platform/audio_host.h"

namespace quillmar::microphone {

// The take of the dictation chord.
inline constexpr const char* kHotkeyTake = "hotkey";
// The rate the recogniser hears.
inline constexpr std::uint32_t kDictationSampleRate = 16000;
// After the end is asked for, the device goes on this long, so that what was said up to that moment and is
// still on its way from the device is in the take.
inline constexpr std::chrono::milliseconds kEndTail{40};

struct Take {
  std::uint32_t sample_rate = 0;
  std::mutex mu;  // guards the fields below; never held while the device is opened or closed
  std::vector<std::int16_t> samples;  // recorded and not read yet
  std::size_t total = 0;               // recorded in the whole take
  std::chrono::steady_clock::time_point last_read;
  bool recording = false;
  std::optional<std::string> error;  // why the take ended early (or never began)
  std::unique_ptr<platform::MicrophoneStream> stream;  // moved out before it is closed
};

struct MicrophoneState {
  static constexpr const char* kDisplayName = "quillmar::microphone::MicrophoneState";
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Take>> takes;
};

std::shared_ptr<MicrophoneState> new_microphone_state();

// Opens the default microphone as the take `name`, ending that name's earlier take first. A device that cannot
// be opened leaves a take that has ended with the error (its reader learns why) and answers the error. With
// `reader_limit`, the take ends by itself once nobody has read it for that long.
Result<void> begin_take(MicrophoneState& state, platform::AudioHost& host, const std::string& name,
                        std::uint32_t sample_rate,
                        std::optional<std::chrono::milliseconds> reader_limit = std::nullopt);

// Whether the take `name` is recording.
bool take_recording(MicrophoneState& state, const std::string& name);

// Where the take `name` stands for its reader: never begun, recording, ended with samples not read yet, or ended and
// read to its end (everything it recorded is the reader's).
enum class TakeStage { None, Recording, Unread, Read };
TakeStage take_stage(MicrophoneState& state, const std::string& name);

// Ends the take: the device records for `tail` more, then closes. The take's samples stay to be read.
void end_take(MicrophoneState& state, const std::string& name, std::chrono::milliseconds tail = kEndTail);

struct TakePiece {
  std::vector<std::int16_t> samples;  // what was recorded since the previous read
  std::uint32_t sample_rate = 0;
  std::size_t total = 0;  // samples recorded in the whole take
  bool recording = false;
  std::optional<std::string> error;
};

// The samples since the last read. No take of that name: an error.
Result<TakePiece> read_take(MicrophoneState& state, const std::string& name);

}  // namespace quillmar::microphone
