// Speech synthesis. English speaks through flite's voices, every other language through espeak-ng. Every engine
// identifier the interface knows has a voice, pitch and pace of its own; preset voices and profiles pick further
// voices and pitches, so voices differ audibly. A profile with samples follows them: the stock voice of the
// nearest register, shifted to the speaker's median pitch and pace. That is matching, not cloning.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_io.h"
#include "voice_traits.h"

namespace qm::tts {

struct SynthesisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("Generation cancelled") {}
};

const std::vector<std::string>& engines();          // the seven engine identifiers
const std::vector<std::string>& language_codes();   // the 23 language codes
bool is_engine(const std::string& engine);
bool is_language(const std::string& code);
bool is_preset_only(const std::string& engine);     // kokoro, qwen_custom_voice
const std::vector<std::string>& engine_languages(const std::string& engine);

struct PresetVoice {
  std::string voice_id;
  std::string name;
  std::string gender;
  std::string language;
  std::string variant;  // espeak-ng variant, e.g. "f3"
  int pitch = 50;
  // How the voice speaks English: a flite voice, its pitch factor and its pace.
  std::string flite_voice;
  double flite_pitch = 1.0;
  double flite_pace = 1.0;
};
// The preset voices of an engine (empty for engines without presets).
const std::vector<PresetVoice>& preset_voices(const std::string& engine);
const PresetVoice* find_preset(const std::string& engine, const std::string& voice_id);

// What the synthesiser is asked to speak with: flite when `flite_voice` is set, else espeak-ng.
struct VoiceChoice {
  std::string voice;  // espeak-ng voice, e.g. "en-us+f3"
  int rate = 175;     // words per minute
  int pitch = 50;
  int range = 50;
  std::string flite_voice;   // e.g. "slt"; empty for languages flite does not speak
  double flite_pitch = 1.0;  // factor on the flite voice's own pitch
  double flite_pace = 1.0;   // > 1 speaks faster
};

// True for the languages flite's voices speak (English).
bool speaks_with_flite(const std::string& language);

std::string espeak_language(const std::string& code);  // "en" → "en-us", "zh" → "cmn", unknown → "en-us"
// The voice for an engine and language; `preset` (a preset voice) wins over the engine's own voice, and
// `profile_key` (for profiles without a preset) shifts the pitch a little so that profiles differ. `sample`
// (what a profile's samples say of the speaker) overrides both: the voice of the nearest register, shifted
// towards the speaker's pitch and pace.
VoiceChoice choose_voice(const std::string& engine, const std::string& language, const PresetVoice* preset,
                         const std::string& profile_key, const voice::Traits& sample = {});

// Splits at sentence ends, then at commas/blanks, so that every piece has at most max_chars bytes (never
// inside a UTF-8 sequence). Blank pieces are dropped.
std::vector<std::string> split_text(const std::string& text, size_t max_chars);

// Removes bracketed paralinguistic tags such as "[laugh]" (spoken as words otherwise).
std::string strip_tags(const std::string& text);

struct Request {
  std::string text;
  VoiceChoice voice;
  size_t max_chunk_chars = 800;
  double crossfade_ms = 50;
  bool normalize = true;
};

// Synthesises the whole text (mono, at the synthesiser's rate). `cancelled` is polled while synthesising; when it
// turns true, Cancelled is thrown. Throws SynthesisError when the synthesiser fails or yields no audio.
AudioBuffer synthesize(const Request& request, const std::function<bool()>& cancelled = nullptr);

// True once both synthesisers have been initialised (the first synthesis, or warm_up).
bool is_loaded();
void warm_up();

}  // namespace qm::tts
