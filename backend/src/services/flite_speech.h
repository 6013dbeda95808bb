// English speech through the flite library and the US English voices Debian ships with it. flite's voices are
// far closer to human speech than espeak-ng's (the recogniser understands them nearly word for word), so every
// English generation speaks through them; other languages stay with espeak-ng.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_io.h"

namespace qm::flite {

struct VoiceInfo {
  std::string name;          // "slt", "rms", "awb", "kal16", "kal"
  std::string gender;        // "female" or "male"
  double f0_hz;              // the voice's own median pitch, as voice::median_f0 measures it
  double syllables_per_sec;  // its own pace, as voice::syllable_rate measures it
  bool pitch_adjustable;     // rms's pitch model ignores every pitch setting
};

// Every voice that speaks general text (the talking-clock voice, which only says times, is left out).
const std::vector<VoiceInfo>& voices();
const VoiceInfo* find_voice(const std::string& name);

// The voice, pitch and pace of one synthesis. `pitch` scales the voice's own F0; `pace` > 1 speaks faster.
struct Settings {
  std::string voice = "rms";
  double pitch = 1.0;
  double pace = 1.0;
};

struct Cancelled {};

// Registers the voices (once). Cheap: the voices are compiled into the libraries.
void initialise();
bool initialised();

// Speaks one piece of text; mono at the voice's rate (16 kHz, 8 kHz for kal). Throws Cancelled when `cancelled`
// turns true while speaking and std::runtime_error when flite yields nothing.
AudioBuffer speak(const std::string& text, const Settings& settings, const std::function<bool()>& cancelled);

}  // namespace qm::flite
