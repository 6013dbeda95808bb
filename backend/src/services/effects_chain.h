// The effect catalogue, effect chains as the API carries them, and the built-in presets.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct EffectParamSpec {
  std::string name;
  double default_value;
  double min;
  double max;
  double step;
  std::string description;
};

struct EffectSpec {
  std::string type;
  std::string label;
  std::vector<EffectParamSpec> params;  // in the order the catalogue reports them
};

// One step of a chain. Parameters keep the order and the subset the client sent: a step that lacks a
// parameter is stored without it and processed with the catalogue default.
struct EffectStep {
  std::string type;
  bool enabled = true;
  std::vector<std::pair<std::string, double>> params;

  // The value of a parameter, or the catalogue default when the step does not carry it.
  double param(std::string_view name) const;
};

using EffectChain = std::vector<EffectStep>;

struct BuiltinPreset {
  std::string id;
  std::string name;
  std::string description;
  EffectChain chain;
};

const std::vector<EffectSpec>& effect_catalogue();
const EffectSpec* find_effect_spec(std::string_view type);
const std::vector<BuiltinPreset>& builtin_presets();
const BuiltinPreset* find_builtin_preset(std::string_view id);

// {"effects": [...]} with each type's parameters as an object in catalogue order.
nlohmann::ordered_json effect_catalogue_json();

// What one chain may ask for. Every parameter within its range still lets a chain of thousands of steps hold a
// processor for many minutes, so the steps are capped, and so is the work of a run: its enabled steps times the
// seconds of audio they go over (a long take through a short chain, or a short take through a long one).
constexpr size_t kMaxEffectSteps = 64;
constexpr double kMaxEffectWorkSeconds = 4 * 60 * 60;

// Reads and validates a chain (at most kMaxEffectSteps steps). On failure `error` holds a detail text that names the
// offending step.
struct ChainParseResult {
  EffectChain chain;
  std::optional<std::string> error;
};
ChainParseResult parse_effect_chain(const nlohmann::json& value);

// Why running the chain over `audio_seconds` of audio would be more work than one run may ask for, if it would.
std::optional<std::string> effect_work_error(const EffectChain& chain, double audio_seconds);

nlohmann::json effect_chain_to_json(const EffectChain& chain);

}  // namespace qm
