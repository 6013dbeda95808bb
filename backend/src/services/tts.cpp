/*
 * Turns text into speech with two local synthesisers: espeak-ng for most languages and flite for
 * English. choose_voice builds a VoiceChoice from the engine's base settings, then a preset or a
 * per-profile hash offset, then bends it towards a measured speaker sample. synthesize cuts the
 * text with split_text and renders each chunk through espeak_piece when the choice has no flite
 * voice and through flite_piece otherwise, then joins the pieces with crossfades. espeak-ng's
 * global state is shared by every caller, so each espeak call runs under g_espeak_mutex, and
 * on_synth writes into a collector set only for that call.
 */
#include "tts.h"

#include <espeak-ng/speak_lib.h>

#include "flite_speech.h"
#include "ascii_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace qm::tts {

namespace {

// espeak-ng keeps global state: one synthesis at a time, chunk by chunk, so concurrent generations interleave.
std::mutex g_espeak_mutex;
// Atomic so is_loaded can read it without the mutex; g_sample_rate is written once, under
// g_espeak_mutex, before g_loaded turns true.
std::atomic<bool> g_loaded{false};
int g_sample_rate = 0;

// Destination of one espeak_Synth call; aborted records that the cancel check stopped synthesis,
// so espeak_piece throws Cancelled instead of SynthesisError.
struct Collector {
  std::vector<short>* out = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool aborted = false;
};
// Points at a Collector on espeak_piece's stack only while espeak_Synth runs under the mutex, and
// is null at all other times.
Collector* g_collector = nullptr;

// Returning 1 asks espeak-ng to abort synthesis and 0 to go on. With no collector it aborts.
// Cancellation is tested only when the pointer is set and the function is non-empty.
int on_synth(short* wav, int numsamples, espeak_EVENT*) {
  if (!g_collector) return 1;
  if (g_collector->cancelled && *g_collector->cancelled && (*g_collector->cancelled)()) {
    g_collector->aborted = true;
    return 1;
  }
  if (wav && numsamples > 0) g_collector->out->insert(g_collector->out->end(), wav, wav + numsamples);
  return 0;
}

void ensure_initialised_locked() {
  if (g_loaded) return;
  // Synchronous output makes espeak_Synth return only after every sample has gone through
  // on_synth. The result is the output sample rate, or a negative error.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) throw SynthesisError("espeak-ng could not be initialised");
  g_sample_rate = rate;
  espeak_SetSynthCallback(on_synth);
  g_loaded = true;
}

const std::vector<std::string> kEngines = {"qwen", "qwen_custom_voice", "luxtts", "chatterbox",
                                           "chatterbox_turbo", "tada", "kokoro"};
const std::vector<std::string> kLanguages = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "he", "hi", "it", "ja",
                                             "ko", "ms", "nl", "no", "pl", "pt", "ru", "sv", "sw", "tr", "zh"};
const std::vector<std::string> kQwenLanguages = {"zh", "en", "ja", "ko", "de", "fr", "ru", "pt", "es", "it"};

// One engine's settings for both synthesisers: the espeak-ng variant, words per minute and pitch,
// and the flite voice with its pitch and pace multipliers.
struct EngineVoice {
  std::string variant;  // espeak-ng, for the other languages
  int rate;
  int pitch;
  std::string flite_voice;  // English
  double flite_pitch;
  double flite_pace;
};
// Each engine gets its own voice, pitch and pace, so the engines are told apart by ear.
const std::map<std::string, EngineVoice> kEngineVoices = {
    {"qwen", {"m3", 170, 50, "rms", 1.0, 1.0}},
    {"qwen_custom_voice", {"f2", 170, 55, "slt", 1.06, 0.97}},
    {"luxtts", {"m1", 165, 45, "awb", 1.0, 0.95}},
    {"chatterbox", {"f3", 175, 55, "slt", 0.94, 1.0}},
    {"chatterbox_turbo", {"f4", 195, 55, "slt", 1.0, 1.15}},
    {"tada", {"m5", 160, 48, "kal16", 1.05, 0.95}},
    {"kokoro", {"f1", 175, 52, "slt", 1.12, 1.03}},
};

// Positional entries; choose_voice reads each one's espeak variant and pitch and its flite voice,
// pitch and pace, and find_preset matches on voice_id.
const std::vector<PresetVoice> kKokoroVoices = {
    {"amber", "Amber", "female", "en", "f1", 55, "slt", 1.0, 1.0},
    {"bella", "Bella", "female", "en", "f3", 62, "slt", 1.15, 1.05},
    {"clara", "Clara", "female", "en", "f5", 50, "slt", 0.9, 0.95},
    {"adrian", "Adrian", "male", "en", "m1", 45, "awb", 1.0, 1.0},
    {"miles", "Miles", "male", "en", "m3", 40, "rms", 1.0, 0.95},
    {"oscar", "Oscar", "male", "en", "m7", 35, "kal16", 0.92, 0.95},
    {"lucia", "Lucía", "female", "es", "f2", 58, "slt", 1.08, 1.06},
    {"hugo", "Hugo", "male", "fr", "m2", 44, "awb", 0.9, 0.97},
    {"akira", "Akira", "male", "ja", "m4", 46, "kal16", 1.08, 1.04},
    {"mei", "Mei", "female", "zh", "f4", 60, "slt", 1.22, 1.0},
};
const std::vector<PresetVoice> kCustomVoices = {
    {"vivian", "Vivian", "female", "zh", "f2", 58, "slt", 1.1, 0.95},
    {"serena", "Serena", "female", "en", "f5", 54, "slt", 0.95, 1.02},
    {"ethan", "Ethan", "male", "en", "m2", 44, "rms", 1.0, 1.05},
    {"dylan", "Dylan", "male", "en", "m6", 40, "awb", 0.9, 1.0},
    {"sohee", "Sohee", "female", "ko", "f3", 60, "slt", 1.18, 1.08},
    {"felix", "Felix", "male", "de", "m4", 46, "kal16", 1.0, 0.95},
};
// Returned for engines without presets, so callers always get a reference to a vector that
// outlives them.
const std::vector<PresetVoice> kNoVoices;

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?' || c == ';' || c == '\n'; }

// Largest cut ≤ limit that does not fall inside a UTF-8 sequence.
size_t utf8_floor(const std::string& s, size_t limit) {
  // Steps back over continuation bytes (10xxxxxx). For "aé" (61 C3 A9) and limit 2, s[2] is A9, so
  // the cut moves to 1, before the é.
  if (limit >= s.size()) return s.size();
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

}  // namespace

const std::vector<std::string>& engines() { return kEngines; }
const std::vector<std::string>& language_codes() { return kLanguages; }
bool is_engine(const std::string& e) { return std::find(kEngines.begin(), kEngines.end(), e) != kEngines.end(); }
bool is_language(const std::string& c) {
  return std::find(kLanguages.begin(), kLanguages.end(), c) != kLanguages.end();
}
bool is_preset_only(const std::string& e) { return e == "kokoro" || e == "qwen_custom_voice"; }

// Any engine not named here, including unknown ones, gets the ten-language list.
const std::vector<std::string>& engine_languages(const std::string& engine) {
  static const std::vector<std::string> en = {"en"};
  static const std::vector<std::string> chatterbox = kLanguages;
  static const std::vector<std::string> tada = {"en", "ar", "zh", "de", "es", "fr", "it", "ja", "pl", "pt"};
  static const std::vector<std::string> kokoro = {"en", "es", "fr", "hi", "it", "pt", "ja", "zh"};
  if (engine == "luxtts" || engine == "chatterbox_turbo") return en;
  if (engine == "chatterbox") return chatterbox;
  if (engine == "tada") return tada;
  if (engine == "kokoro") return kokoro;
  return kQwenLanguages;
}

const std::vector<PresetVoice>& preset_voices(const std::string& engine) {
  if (engine == "kokoro") return kKokoroVoices;
  if (engine == "qwen_custom_voice") return kCustomVoices;
  return kNoVoices;
}

const PresetVoice* find_preset(const std::string& engine, const std::string& voice_id) {
  for (const auto& v : preset_voices(engine))
    if (v.voice_id == voice_id) return &v;
  return nullptr;
}

// Codes that espeak-ng names differently are mapped, other supported codes pass as they are, and
// anything else falls back to American English.
std::string espeak_language(const std::string& code) {
  static const std::map<std::string, std::string> special = {
      {"en", "en-us"}, {"zh", "cmn"}, {"no", "nb"}, {"fr", "fr-fr"}};
  if (auto it = special.find(code); it != special.end()) return it->second;
  if (is_language(code)) return code;
  return "en-us";
}

// choose_voice clears flite_voice for every other language, and that empty name is what sends
// synthesize to espeak-ng.
bool speaks_with_flite(const std::string& language) { return language == "en"; }

namespace {

// How far a stock voice is bent towards a speaker: beyond this it stops sounding like speech.
constexpr double kMinPitch = 0.75, kMaxPitch = 1.35;
constexpr double kMinPace = 0.7, kMaxPace = 1.4;

// The stock voice whose own register lies nearest the speaker's pitch (on a musical, i.e. log, scale).
const flite::VoiceInfo* nearest_register(double f0_hz) {
  // The distance is |ln(f0 / voice f0)|, so 220 Hz is equally far from 110 Hz and 440 Hz. The
  // result is null when no adjustable voice exists.
  const flite::VoiceInfo* best = nullptr;
  double best_distance = 0;
  for (const auto& v : flite::voices()) {
    // kal is kal16 at telephone quality; rms cannot be shifted, so it cannot follow a speaker.
    if (!v.pitch_adjustable || v.name == "kal") continue;
    double d = std::abs(std::log(f0_hz / v.f0_hz));
    if (!best || d < best_distance) best = &v, best_distance = d;
  }
  return best;
}

void follow_sample(VoiceChoice& v, const voice::Traits& sample) {
  if (sample.f0_hz && *sample.f0_hz > 0) {
    if (const auto* voice = nearest_register(*sample.f0_hz)) {
      v.flite_voice = voice->name;
      // The shift is the ratio to the chosen voice's own pitch, kept within kMinPitch..kMaxPitch:
      // a 150 Hz speaker on a 100 Hz voice gives 1.5, clamped to 1.35.
      v.flite_pitch = std::clamp(*sample.f0_hz / voice->f0_hz, kMinPitch, kMaxPitch);
    }
  }
  if (sample.syllables_per_sec && *sample.syllables_per_sec > 0) {
    // Pace is measured against whichever flite voice is now chosen, so it follows a register
    // change made just above. An unknown voice leaves the pace as it was.
    const auto* voice = flite::find_voice(v.flite_voice);
    if (voice) v.flite_pace = std::clamp(*sample.syllables_per_sec / voice->syllables_per_sec, kMinPace, kMaxPace);
  }
}

// espeak-ng's m3 and f3 variants at pitch 50 (median F0 measured as voice::median_f0 does); each 25 steps of the
// pitch setting multiply the pitch by about 1.26 over most of the range.
constexpr double kEspeakMaleHz = 101.0, kEspeakFemaleHz = 203.0;
constexpr double kEspeakStepsPerOctaveLog = 25.0 / 0.231;  // 25 / ln(1.26)
// espeak-ng at 175 words per minute says about this many syllables per second of speech.
constexpr double kEspeakSyllablesAt175 = 5.2;

void follow_sample_espeak(VoiceChoice& v, const voice::Traits& sample) {
  if (sample.f0_hz && *sample.f0_hz > 0) {
    // At 150 Hz and above the female variant is used, and below it the male one; only the variant
    // after '+' is replaced. For 127 Hz the male base gives 50 + round(108.2 × ln(127/101)) = 50 +
    // 25 = 75.
    bool high = *sample.f0_hz >= 150.0;
    double base = high ? kEspeakFemaleHz : kEspeakMaleHz;
    v.voice = v.voice.substr(0, v.voice.find('+')) + (high ? "+f3" : "+m3");
    v.pitch = std::clamp(50 + static_cast<int>(std::lround(kEspeakStepsPerOctaveLog * std::log(*sample.f0_hz / base))),
                         0, 100);
  }
  // The rate scales with speaking speed: 4 syllables per second gives round(175 × 4 / 5.2) = 135
  // words per minute, within 100..320.
  if (sample.syllables_per_sec && *sample.syllables_per_sec > 0)
    v.rate = std::clamp(static_cast<int>(std::lround(175.0 * *sample.syllables_per_sec / kEspeakSyllablesAt175)), 100,
                        320);
}

}  // namespace

VoiceChoice choose_voice(const std::string& engine, const std::string& language, const PresetVoice* preset,
                         const std::string& profile_key, const voice::Traits& sample) {
  VoiceChoice v;
  auto ev = kEngineVoices.find(engine);
  // Unknown engines take the "qwen" settings.
  EngineVoice base = ev != kEngineVoices.end() ? ev->second : kEngineVoices.at("qwen");
  std::string variant = base.variant;
  v.rate = base.rate;
  v.pitch = base.pitch;
  v.flite_voice = base.flite_voice;
  v.flite_pitch = base.flite_pitch;
  v.flite_pace = base.flite_pace;
  // A preset replaces every base setting except the speaking rate.
  if (preset) {
    variant = preset->variant;
    v.pitch = preset->pitch;
    v.flite_voice = preset->flite_voice;
    v.flite_pitch = preset->flite_pitch;
    v.flite_pace = preset->flite_pace;
  } else if (!profile_key.empty()) {
    // A stable offset per profile: the same profile always sounds the same, different ones differ.
    unsigned h = 2166136261u;
    for (char c : profile_key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    v.pitch = std::clamp(base.pitch + static_cast<int>(h % 21) - 10, 20, 80);
    v.flite_pitch *= 1.0 + (static_cast<int>(h % 17) - 8) / 100.0;
    v.flite_pace *= 1.0 + (static_cast<int>((h / 17) % 11) - 5) / 100.0;
  }
  // For example "en-us+m3"; follow_sample_espeak later swaps only the part after '+'.
  v.voice = espeak_language(language) + "+" + variant;
  // The speaker sample is applied last, so it overrides preset and profile choices wherever it has
  // a measurement.
  if (!sample.empty()) {
    follow_sample(v, sample);
    follow_sample_espeak(v, sample);
  }
  if (!speaks_with_flite(language)) v.flite_voice.clear();
  return v;
}

std::vector<std::string> split_text(const std::string& text, size_t max_chars) {
  // A limit of 0 is treated as 1, so the cutting loop always advances.
  max_chars = std::max<size_t>(max_chars, 1);
  std::vector<std::string> sentences;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    cur += text[i];
    // A stop counts as an end only when a blank, a newline or the end of the text follows, so
    // "v1.2" stays whole. A newline always ends a sentence.
    bool end = is_sentence_end(text[i]) && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' ||
                                           text[i] == '\n');
    if (end) {
      sentences.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) sentences.push_back(cur);

  std::vector<std::string> pieces;
  std::string acc;
  auto flush = [&] {
    std::string t(trim_space(acc));
    if (!t.empty()) pieces.push_back(t);
    acc.clear();
  };
  for (std::string s : sentences) {
    // Whole sentences are packed greedily while the total stays within the limit.
    if (acc.size() + s.size() <= max_chars) {
      acc += s;
      continue;
    }
    flush();
    s = std::string(trim_space_front(s));
    while (s.size() > max_chars) {
      // Prefer the last comma, then the last blank, within the limit; else cut at a character boundary.
      size_t limit = utf8_floor(s, max_chars);
      // A comma cut keeps the comma. With limit 10, "one, two three four" gives "one,", then "two
      // three" at the last blank, then "four".
      size_t cut = s.rfind(',', limit == 0 ? 0 : limit - 1);
      if (cut == std::string::npos || cut == 0) cut = s.rfind(' ', limit == 0 ? 0 : limit - 1);
      else ++cut;
      // With no comma or blank, the cut falls at the character boundary. If even the first
      // character is longer than the limit, the rest is taken whole rather than split inside it.
      if (cut == std::string::npos || cut == 0) cut = limit > 0 ? limit : utf8_floor(s, s.size());
      if (cut == 0) cut = 1;
      acc = s.substr(0, cut);
      flush();
      s = std::string(trim_space_front(std::string_view(s).substr(cut)));
    }
    // The remainder fits the limit and starts the next piece, so later sentences can join it.
    acc = s;
  }
  flush();
  return pieces;
}

// Removes bracketed tags such as "[laugh]" when the closing ']' lies within 32 bytes and no '['
// comes before it. A lone '[' and longer spans are kept.
std::string strip_tags(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      size_t close = text.find(']', i);
      if (close != std::string::npos && close - i <= 32 && text.find('[', i + 1) > close) {
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Needs both synthesisers ready.
bool is_loaded() { return g_loaded && flite::initialised(); }

// Loads both synthesisers ahead of time, so the first request does not pay for it.
void warm_up() {
  {
    std::lock_guard lock(g_espeak_mutex);
    ensure_initialised_locked();
  }
  flite::initialise();
}

namespace {

AudioBuffer espeak_piece(const std::string& chunk, const VoiceChoice& voice, const std::function<bool()>& cancelled) {
  std::vector<short> pcm;
  int rate = 0;
  {
    std::lock_guard lock(g_espeak_mutex);
    ensure_initialised_locked();
    rate = g_sample_rate;
    // The fallback goes from the full variant, to the plain language voice, to "en-us", and fails
    // only when all three are missing.
    if (espeak_SetVoiceByName(voice.voice.c_str()) != EE_OK) {
      // A variant that the installed data lacks: fall back to the plain language voice.
      std::string plain = voice.voice.substr(0, voice.voice.find('+'));
      if (espeak_SetVoiceByName(plain.c_str()) != EE_OK && espeak_SetVoiceByName("en-us") != EE_OK)
        throw SynthesisError("espeak-ng has no voice " + voice.voice);
    }
    // The values are clamped to the ranges espeak-ng takes, whatever choose_voice produced.
    espeak_SetParameter(espeakRATE, std::clamp(voice.rate, 80, 450), 0);
    espeak_SetParameter(espeakPITCH, std::clamp(voice.pitch, 0, 100), 0);
    espeak_SetParameter(espeakRANGE, std::clamp(voice.range, 0, 100), 0);
    Collector collector{&pcm, &cancelled, false};
    g_collector = &collector;
    espeak_ERROR err =
        espeak_Synth(chunk.c_str(), chunk.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    // Cleared before either throw below, so the pointer never outlives the collector on this
    // stack.
    g_collector = nullptr;
    if (collector.aborted) throw Cancelled();
    if (err != EE_OK) throw SynthesisError("espeak-ng failed to synthesise");
  }
  AudioBuffer piece;
  piece.sample_rate = rate;
  piece.channels = 1;
  piece.samples.reserve(pcm.size());
  // 16-bit samples are scaled into [-1, 1).
  for (short s : pcm) piece.samples.push_back(static_cast<float>(s) / 32768.0f);
  return piece;
}

AudioBuffer flite_piece(const std::string& chunk, const VoiceChoice& voice, const std::function<bool()>& cancelled) {
  try {
    // Errors from flite are rethrown as this module's Cancelled and SynthesisError, so callers
    // catch one set for both synthesisers.
    return flite::speak(chunk, {voice.flite_voice, voice.flite_pitch, voice.flite_pace}, cancelled);
  } catch (const flite::Cancelled&) {
    throw Cancelled();
  } catch (const std::runtime_error& e) {
    throw SynthesisError(e.what());
  }
}

}  // namespace

AudioBuffer synthesize(const Request& request, const std::function<bool()>& cancelled) {
  auto chunks = split_text(request.text, request.max_chunk_chars);
  if (chunks.empty()) throw SynthesisError("Text is empty");
  AudioBuffer result;
  for (const auto& chunk : chunks) {
    // Cancellation is checked between chunks as well as inside each synthesiser.
    if (cancelled && cancelled()) throw Cancelled();
    AudioBuffer piece = request.voice.flite_voice.empty() ? espeak_piece(chunk, request.voice, cancelled)
                                                          : flite_piece(chunk, request.voice, cancelled);
    if (piece.empty()) continue;  // punctuation alone says nothing
    if (result.empty()) {
      result = std::move(piece);
    } else {
      // The first audible piece becomes the result, and later ones are blended onto its end over
      // crossfade_ms.
      append_crossfade(result, piece, request.crossfade_ms);
    }
  }
  if (result.empty() || result.frames() == 0) throw SynthesisError("The synthesiser produced no audio");
  // Peak-normalises to 0.95 of full scale to leave headroom.
  if (request.normalize) normalize_peak(result, 0.95f);
  return result;
}

}  // namespace qm::tts
