/*
 * Builds the effect catalogue (each type's parameters with default, range and step) and the
 * built-in presets once each, on first use, and finds entries in them by a linear scan.
 * parse_effect_chain turns a client's JSON list into an EffectChain and stops at the first fault,
 * with a message that names the step's index. A step stores only the parameters the request
 * carried; EffectStep::param fills in the rest from the catalogue when the chain is processed.
 * effect_work_error bounds enabled steps times seconds of audio, and effect_chain_to_json writes a
 * chain in the shape the parser reads.
 */
#include "effects_chain.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace qm {

namespace {

// Each parameter lists name, default, min, max, step and description in EffectParamSpec's field
// order. parse_effect_chain accepts only values within min..max, both ends included. Chorus
// feedback alone may go negative.
std::vector<EffectSpec> make_catalogue() {
  return {
      {"chorus",
       "Chorus / Flanger",
       {{"rate_hz", 1.0, 0.01, 10.0, 0.01, "LFO speed (Hz)"},
        {"depth", 0.25, 0.0, 1.0, 0.01, "Modulation depth"},
        {"feedback", 0.0, -0.95, 0.95, 0.01, "Feedback amount"},
        {"centre_delay_ms", 7.0, 0.5, 50.0, 0.5, "Centre delay (ms)"},
        {"mix", 0.5, 0.0, 1.0, 0.01, "Wet/dry mix"}}},
      {"reverb",
       "Reverb",
       {{"room_size", 0.5, 0.0, 1.0, 0.01, "Room size"},
        {"damping", 0.5, 0.0, 1.0, 0.01, "High frequency damping"},
        {"wet_level", 0.33, 0.0, 1.0, 0.01, "Wet level"},
        {"dry_level", 0.4, 0.0, 1.0, 0.01, "Dry level"},
        {"width", 1.0, 0.0, 1.0, 0.01, "Stereo width"}}},
      {"delay",
       "Delay",
       {{"delay_seconds", 0.3, 0.01, 2.0, 0.01, "Delay time (seconds)"},
        {"feedback", 0.3, 0.0, 0.95, 0.01, "Feedback amount"},
        {"mix", 0.3, 0.0, 1.0, 0.01, "Wet/dry mix"}}},
      {"compressor",
       "Compressor",
       {{"threshold_db", -20.0, -60.0, 0.0, 0.5, "Threshold (dB)"},
        {"ratio", 4.0, 1.0, 20.0, 0.1, "Compression ratio"},
        {"attack_ms", 1.0, 0.1, 100.0, 0.1, "Attack time (ms)"},
        {"release_ms", 100.0, 1.0, 1000.0, 1.0, "Release time (ms)"}}},
      {"gain", "Gain", {{"gain_db", 0.0, -40.0, 24.0, 0.5, "Gain (dB)"}}},
      {"highpass", "High-Pass Filter", {{"cutoff_frequency_hz", 80.0, 20.0, 20000.0, 1.0, "Cutoff frequency (Hz)"}}},
      {"lowpass", "Low-Pass Filter", {{"cutoff_frequency_hz", 5000.0, 20.0, 20000.0, 1.0, "Cutoff frequency (Hz)"}}},
      {"pitch_shift", "Pitch Shift", {{"semitones", 0.0, -12.0, 12.0, 0.5, "Semitones to shift"}}},
  };
}

// Preset steps are always enabled. They carry only the parameters they list, and any other
// parameter falls back to the catalogue default through EffectStep::param.
EffectStep step(std::string type, std::vector<std::pair<std::string, double>> params) {
  return EffectStep{std::move(type), true, std::move(params)};
}

// These chains are built here and never pass through parse_effect_chain, so nothing checks their
// values against the catalogue. Each value shown lies within its range; for example, Robotic's
// feedback of 0.85 sits under chorus's 0.95.
std::vector<BuiltinPreset> make_builtins() {
  return {
      {"builtin-robotic",
       "Robotic",
       "Metallic robotic voice (flanger with slow LFO and high feedback)",
       {step("chorus",
             {{"rate_hz", 0.2}, {"depth", 0.6}, {"feedback", 0.85}, {"centre_delay_ms", 3.0}, {"mix", 0.5}})}},
      {"builtin-radio",
       "Radio",
       "Thin AM-radio voice with band-pass filtering and light compression",
       {step("highpass", {{"cutoff_frequency_hz", 400.0}}),
        step("lowpass", {{"cutoff_frequency_hz", 3200.0}}),
        step("compressor", {{"threshold_db", -18.0}, {"ratio", 3.0}, {"attack_ms", 5.0}, {"release_ms", 80.0}}),
        step("gain", {{"gain_db", 3.0}})}},
      {"builtin-echo-chamber",
       "Echo Chamber",
       "Spacious reverb with trailing echo",
       {step("reverb",
             {{"room_size", 0.8}, {"damping", 0.4}, {"wet_level", 0.35}, {"dry_level", 0.6}, {"width", 1.0}}),
        step("delay", {{"delay_seconds", 0.25}, {"feedback", 0.35}, {"mix", 0.3}})}},
      {"builtin-deep-voice",
       "Deep Voice",
       "Lower pitch with added warmth",
       {step("pitch_shift", {{"semitones", -4.0}}),
        step("lowpass", {{"cutoff_frequency_hz", 5000.0}}),
        step("gain", {{"gain_db", 2.0}})}},
  };
}

// Default stream formatting gives at most six significant digits and no trailing zeros, so error
// texts read "-60", "0.95" or "20000" rather than fixed decimals.
std::string number_text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// A function-local static is initialised once, and thread-safely, on the first call. The reference
// returned here, and the pointers that find_effect_spec returns into it, stay valid for the rest
// of the program.
const std::vector<EffectSpec>& effect_catalogue() {
  static const std::vector<EffectSpec> catalogue = make_catalogue();
  return catalogue;
}

// An unknown type gives nullptr. parse_effect_chain reports that as an error, and
// EffectStep::param then falls through to 0.0.
const EffectSpec* find_effect_spec(std::string_view type) {
  for (const auto& spec : effect_catalogue())
    if (spec.type == type) return &spec;
  return nullptr;
}

const std::vector<BuiltinPreset>& builtin_presets() {
  static const std::vector<BuiltinPreset> presets = make_builtins();
  return presets;
}

// A linear scan by id over the presets; nullptr when no preset has that id.
const BuiltinPreset* find_builtin_preset(std::string_view id) {
  for (const auto& preset : builtin_presets())
    if (preset.id == id) return &preset;
  return nullptr;
}

// The lookup goes in three steps: the step's own value (the first match if a name appears twice),
// then the catalogue default for the step's type, then 0.0 for a name or type the catalogue does
// not know.
double EffectStep::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  if (const EffectSpec* spec = find_effect_spec(type))
    for (const auto& p : spec->params)
      if (p.name == name) return p.default_value;
  return 0.0;
}

// ordered_json keeps insertion order, so each type's parameters come out in catalogue order, as
// the header promises. Plain json would sort the keys.
nlohmann::ordered_json effect_catalogue_json() {
  nlohmann::ordered_json effects = nlohmann::ordered_json::array();
  for (const auto& spec : effect_catalogue()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& p : spec.params) {
      params[p.name] = {{"default", p.default_value},
                        {"min", p.min},
                        {"max", p.max},
                        {"step", p.step},
                        {"description", p.description}};
    }
    effects.push_back({{"type", spec.type}, {"label", spec.label}, {"params", params}});
  }
  return {{"effects", effects}};
}

// Checks run in a fixed order for each item: object, type text, known type, enabled, params. On
// the first failure the result returns with `error` set, and `chain` still holds the steps parsed
// before it, so callers must test `error`. A missing or null "enabled" leaves the step enabled; a
// missing or null "params" leaves it with no parameters.
ChainParseResult parse_effect_chain(const nlohmann::json& value) {
  ChainParseResult result;
  if (!value.is_array()) {
    result.error = "effects_chain must be a list of effect steps";
    return result;
  }
  // The count is checked before any item is read, so an oversized list is refused without walking
  // its items.
  if (value.size() > kMaxEffectSteps) {
    result.error = "effects_chain may have at most " + std::to_string(kMaxEffectSteps) + " steps (got " +
                   std::to_string(value.size()) + ")";
    return result;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const auto& item = value[i];
    const std::string where = "effects_chain[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      result.error = where + " must be an object with type, enabled and params";
      return result;
    }
    auto type_it = item.find("type");
    if (type_it == item.end() || !type_it->is_string()) {
      result.error = where + ".type is required and must be a text";
      return result;
    }
    EffectStep out;
    out.type = type_it->get<std::string>();
    const EffectSpec* spec = find_effect_spec(out.type);
    if (!spec) {
      result.error = where + ": unknown effect type '" + out.type + "'";
      return result;
    }
    if (auto it = item.find("enabled"); it != item.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        result.error = where + ".enabled must be a boolean";
        return result;
      }
      out.enabled = it->get<bool>();
    }
    if (auto it = item.find("params"); it != item.end() && !it->is_null()) {
      if (!it->is_object()) {
        result.error = where + ".params must be an object of numbers";
        return result;
      }
      // Every key must name a parameter of this effect type. Keys that are absent are not filled
      // in here.
      for (const auto& [name, v] : it->items()) {
        const EffectParamSpec* p = nullptr;
        for (const auto& candidate : spec->params)
          if (candidate.name == name) p = &candidate;
        if (!p) {
          result.error = where + ": unknown parameter '" + name + "' for effect '" + out.type + "'";
          return result;
        }
        if (!v.is_number()) {
          result.error = where + ".params." + name + " must be a number";
          return result;
        }
        // Integer JSON numbers are accepted as doubles. The bounds are inclusive, so for delay a
        // feedback of 0.95 passes and 0.96 is refused.
        const double x = v.get<double>();
        if (!std::isfinite(x) || x < p->min || x > p->max) {
          result.error = where + ".params." + name + " of '" + out.type + "' must be between " + number_text(p->min) +
                         " and " + number_text(p->max) + " (got " + number_text(x) + ")";
          return result;
        }
        out.params.emplace_back(name, x);
      }
    }
    result.chain.push_back(std::move(out));
  }
  return result;
}

// Disabled steps cost nothing. With four enabled steps over an hour of audio, the work is 4 × 3600
// = 14400 s, exactly the cap, and passes. Sixty-four steps over five minutes give 19200 s and are
// refused.
std::optional<std::string> effect_work_error(const EffectChain& chain, double audio_seconds) {
  const auto steps = std::count_if(chain.begin(), chain.end(), [](const EffectStep& s) { return s.enabled; });
  const double work = static_cast<double>(steps) * audio_seconds;
  if (work <= kMaxEffectWorkSeconds) return std::nullopt;
  return "The effects chain asks for too much work: " + std::to_string(steps) + " steps over " +
         number_text(std::round(audio_seconds * 10) / 10) + " s of audio is " + number_text(std::round(work)) +
         " s of audio through steps; at most " + number_text(kMaxEffectWorkSeconds) +
         " s (steps times the take's length) may be asked for at once";
}

// Only the parameters the step holds are written, not the defaults, so parsing this output gives
// back a chain with the same steps and values.
nlohmann::json effect_chain_to_json(const EffectChain& chain) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : chain) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [k, v] : s.params) params[k] = v;
    out.push_back({{"type", s.type}, {"enabled", s.enabled}, {"params", params}});
  }
  return out;
}

}  // namespace qm
