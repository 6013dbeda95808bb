// Reading and validating effect chains, the catalogue's shape and the built-in presets.
#include <gtest/gtest.h>

#include "effects_chain.h"

namespace qm {
namespace {

using nlohmann::json;

// One rejected-chain case: the name becomes the test's suffix, and the chain is passed to the
// parser as sent.
struct BadChain {
  const char* name;
  json chain;
  const char* detail_part;  // the error must mention this
};

// Runs once per BadChain value given in the Faults instantiation below.
class ChainRejected : public ::testing::TestWithParam<BadChain> {};

TEST_P(ChainRejected, WithADetailNamingTheFault) {
  const auto r = parse_effect_chain(GetParam().chain);
  // A rejected chain must carry an error message; the check below needs only detail_part to appear
  // somewhere in it, not an exact match.
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find(GetParam().detail_part), std::string::npos) << *r.error;
}

// The last case builds 65 disabled gain steps, so disabled steps still count toward the 64-step
// cap and the message reports the count received.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChainRejected,
    ::testing::Values(
        BadChain{"not_a_list", json{{"type", "gain"}}, "must be a list"},
        BadChain{"step_not_object", json::array({"gain"}), "effects_chain[0]"},
        BadChain{"missing_type", json::array({{{"params", json::object()}}}), "type is required"},
        BadChain{"unknown_type", json::array({{{"type", "gain"}}, {{"type", "wobble"}}}),
                 "effects_chain[1]: unknown effect type 'wobble'"},
        BadChain{"unknown_param", json::array({{{"type", "gain"}, {"params", {{"gain", 3}}}}}),
                 "unknown parameter 'gain'"},
        BadChain{"above_max", json::array({{{"type", "gain"}, {"params", {{"gain_db", 99}}}}}),
                 "gain_db of 'gain' must be between -40 and 24"},
        BadChain{"below_min", json::array({{{"type", "lowpass"}, {"params", {{"cutoff_frequency_hz", 5}}}}}),
                 "must be between 20 and 20000"},
        BadChain{"text_value", json::array({{{"type", "gain"}, {"params", {{"gain_db", "3"}}}}}), "must be a number"},
        BadChain{"bool_value", json::array({{{"type", "gain"}, {"params", {{"gain_db", true}}}}}), "must be a number"},
        BadChain{"enabled_not_bool", json::array({{{"type", "gain"}, {"enabled", 1}}}), "enabled must be a boolean"},
        BadChain{"params_not_object", json::array({{{"type", "gain"}, {"params", json::array()}}}),
                 "params must be an object"},
        BadChain{"too_many_steps", json(std::vector<json>(65, {{"type", "gain"}, {"enabled", false}})),
                 "at most 64 steps (got 65)"}),
    [](const ::testing::TestParamInfo<BadChain>& p) { return std::string(p.param.name); });

// Parsing keeps only the parameters that were sent: step 0 stores just mix, yet
// param("delay_seconds") still returns the catalogue default 0.3, and -40 dB exactly at the gain
// minimum is accepted.
TEST(EffectChainParse, KeepsWhatWasSentAndDefaultsTheRest) {
  const json sent = json::array({{{"type", "delay"}, {"enabled", false}, {"params", {{"mix", 1.0}}}},
                                 {{"type", "gain"}, {"params", {{"gain_db", -40}}}},  // the minimum is allowed
                                 {{"type", "pitch_shift"}}});
  const auto r = parse_effect_chain(sent);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.chain.size(), 3u);
  EXPECT_FALSE(r.chain[0].enabled);
  EXPECT_TRUE(r.chain[1].enabled);
  ASSERT_EQ(r.chain[0].params.size(), 1u) << "a missing parameter is not filled in";
  EXPECT_DOUBLE_EQ(r.chain[0].param("mix"), 1.0);
  EXPECT_DOUBLE_EQ(r.chain[0].param("delay_seconds"), 0.3);  // catalogue default
  EXPECT_DOUBLE_EQ(r.chain[1].param("gain_db"), -40);

  // Writing back emits params exactly as stored, an empty object for a step sent without params,
  // and enabled explicitly even when it was only defaulted.
  const json back = effect_chain_to_json(r.chain);
  EXPECT_EQ(back[0]["params"], json({{"mix", 1.0}}));
  EXPECT_EQ(back[2]["params"], json::object());
  EXPECT_EQ(back[2]["enabled"], true);
}

// Every listed type must appear somewhere in the catalogue, but only chorus is pinned to position
// 0.
TEST(EffectCatalogue, ReportsEveryTypeWithParametersInOrderAndSaneRanges) {
  const auto cat = effect_catalogue_json();
  std::vector<std::string> types;
  for (const auto& e : cat["effects"]) types.push_back(e["type"]);
  for (const char* t : {"chorus", "reverb", "delay", "compressor", "gain", "highpass", "lowpass", "pitch_shift"})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;

  const auto& chorus = cat["effects"][0];
  ASSERT_EQ(chorus["type"], "chorus");
  std::vector<std::string> names;
  // The expected order is not alphabetical, so this passes only if the catalogue JSON keeps
  // parameters in insertion order.
  for (const auto& [k, v] : chorus["params"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"rate_hz", "depth", "feedback", "centre_delay_ms", "mix"}));

  // Checks the typed catalogue, not the JSON, for min ≤ default ≤ max and a positive step on every
  // parameter.
  for (const auto& spec : effect_catalogue())
    for (const auto& p : spec.params) {
      EXPECT_LE(p.min, p.default_value) << spec.type << "." << p.name;
      EXPECT_LE(p.default_value, p.max) << spec.type << "." << p.name;
      EXPECT_GT(p.step, 0) << spec.type << "." << p.name;
    }
}

TEST(EffectCatalogue, BuiltinPresetsAreValidChains) {
  ASSERT_EQ(builtin_presets().size(), 4u);
  for (const auto& preset : builtin_presets()) {
    // Each preset goes through a full round trip, written to JSON and parsed again, so presets
    // meet the same rules as chains sent by clients.
    const auto r = parse_effect_chain(effect_chain_to_json(preset.chain));
    EXPECT_FALSE(r.error) << preset.name << ": " << r.error.value_or("");
    EXPECT_FALSE(preset.chain.empty()) << preset.name;
  }
}

// The work limit is enabled steps times seconds, inclusive at 14400: 4×3600 and 64×225 pass, while
// 5×3600=18000 and 64×226=14464 are refused.
TEST(EffectChainWork, StepsTimesSecondsOfAudioAreBounded) {
  const auto chain = [](size_t enabled, size_t disabled) {
    // Builds enabled reverb steps followed by disabled ones; parameters are left empty, so the
    // limit cannot depend on them.
    EffectChain c(enabled, EffectStep{"reverb", true, {}});
    c.insert(c.end(), disabled, EffectStep{"reverb", false, {}});
    return c;
  };
  struct Case {
    size_t enabled, disabled;
    double seconds;
    bool refused;
  };
  // The 2+62 and 0+64 cases show that disabled steps add no work, though they still count toward
  // the parse cap.
  for (const Case& c : {Case{1, 0, 3600, false}, Case{4, 0, 3600, false}, Case{5, 0, 3600, true},
                        Case{64, 0, 225, false}, Case{64, 0, 226, true}, Case{2, 62, 3600, false},
                        Case{0, 64, 3600, false}}) {
    const auto error = effect_work_error(chain(c.enabled, c.disabled), c.seconds);
    EXPECT_EQ(error.has_value(), c.refused) << c.enabled << " steps over " << c.seconds << " s";
    if (error) {
      EXPECT_NE(error->find("too much work"), std::string::npos) << *error;
    }
  }
  // A full 64-step chain still parses; the work limit is applied separately from the step cap.
  EXPECT_TRUE(parse_effect_chain(json(std::vector<json>(64, {{"type", "gain"}}))).chain.size() == 64);
}

}  // namespace
}  // namespace qm
