// Contract of the effects operations: catalogue, presets, preview and apply-effects versions.
#include "clip_fixture.h"

namespace qmtest {
namespace {

class EffectsApi : public AudioServerTest {};

const json kGainDown = json::array({{{"type", "gain"}, {"enabled", true}, {"params", {{"gain_db", -20}}}}});

TEST_F(EffectsApi, CatalogueListsTypesWithParameterRangesInOrder) {
  Reply r = get("/effects/available");
  ASSERT_EQ(r.status, 200) << r.body;
  json effects = r.json_body()["effects"];
  ASSERT_TRUE(effects.is_array());
  std::set<std::string> types;
  for (const auto& e : effects) {
    types.insert(e["type"].get<std::string>());
    EXPECT_TRUE(e["label"].is_string());
    for (const auto& [name, p] : e["params"].items()) {
      EXPECT_LE(p["min"].get<double>(), p["default"].get<double>()) << name;
      EXPECT_LE(p["default"].get<double>(), p["max"].get<double>()) << name;
      EXPECT_TRUE(p["step"].is_number()) << name;
      EXPECT_TRUE(p["description"].is_string()) << name;
    }
  }
  for (const char* t : {"gain", "lowpass", "highpass", "delay", "reverb", "pitch_shift", "chorus", "compressor"})
    EXPECT_TRUE(types.count(t)) << t;
  // The interface shows parameters in the order of the object, so the wire text must keep it.
  const auto reverb = r.body.find("\"reverb\"");
  ASSERT_NE(reverb, std::string::npos);
  EXPECT_LT(r.body.find("room_size", reverb), r.body.find("damping", reverb));
  EXPECT_LT(r.body.find("damping", reverb), r.body.find("wet_level", reverb));
}

TEST_F(EffectsApi, PresetsLifecycle) {
  Reply list = get("/effects/presets");
  ASSERT_EQ(list.status, 200);
  json presets = list.json_body();
  ASSERT_EQ(presets.size(), 4u);
  std::set<std::string> names;
  for (const auto& p : presets) {
    EXPECT_EQ(p["is_builtin"], true);
    EXPECT_FALSE(p["effects_chain"].empty());
    names.insert(p["name"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Robotic", "Radio", "Echo Chamber", "Deep Voice"}));

  Reply created = post("/effects/presets", {{"name", "  Quiet  "}, {"description", "Softer"}, {"effects_chain", kGainDown}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json_body()["id"];
  EXPECT_EQ(created.json_body()["name"], "Quiet");
  EXPECT_EQ(created.json_body()["is_builtin"], false);
  EXPECT_EQ(created.json_body()["effects_chain"], kGainDown);

  presets = get("/effects/presets").json_body();
  ASSERT_EQ(presets.size(), 5u);
  EXPECT_EQ(presets[4]["id"], id) << "custom presets follow the built-in ones";

  // The client leaves an emptied description out, so an update without one clears it.
  const json louder = json::array({{{"type", "gain"}, {"enabled", false}, {"params", {{"gain_db", 6}}}}});
  Reply updated = put("/effects/presets/" + id, {{"name", "Louder"}, {"effects_chain", louder}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  json one = get("/effects/presets/" + id).json_body();
  EXPECT_EQ(one["name"], "Louder");
  EXPECT_TRUE(one["description"].is_null());
  EXPECT_EQ(one["effects_chain"], louder);

  Reply deleted = del("/effects/presets/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_TRUE(deleted.json_body().is_object());
  EXPECT_EQ(get("/effects/presets/" + id).status, 404);
  EXPECT_EQ(get("/effects/presets").json_body().size(), 4u);
}

TEST_F(EffectsApi, PresetFaults) {
  const json ok_chain = kGainDown;
  struct Case {
    const char* what;
    Reply reply;
    int status;
    const char* detail_part;
  };
  const std::string builtin = get("/effects/presets").json_body()[0]["id"];
  std::vector<Case> cases;
  cases.push_back({"blank name", post("/effects/presets", {{"name", "  "}, {"effects_chain", ok_chain}}), 422, "name"});
  cases.push_back({"missing name", post("/effects/presets", {{"effects_chain", ok_chain}}), 422, "name"});
  cases.push_back({"missing chain", post("/effects/presets", {{"name", "x"}}), 422, "effects_chain"});
  cases.push_back({"unknown type",
                   post("/effects/presets", {{"name", "x"}, {"effects_chain", json::array({{{"type", "warp"}}})}}),
                   422, "unknown effect type 'warp'"});
  cases.push_back({"out of range",
                   post("/effects/presets",
                        {{"name", "x"},
                         {"effects_chain", json::array({{{"type", "lowpass"}, {"params", {{"cutoff_frequency_hz", 1e6}}}}})}}),
                   422, "cutoff_frequency_hz"});
  cases.push_back({"malformed JSON", post_raw("/effects/presets", "{\"name\": "), 422, "JSON"});
  cases.push_back({"update unknown", put("/effects/presets/nope", {{"name", "x"}, {"effects_chain", ok_chain}}), 404, "not found"});
  cases.push_back({"delete unknown", del("/effects/presets/nope"), 404, "not found"});
  cases.push_back({"update built-in", put("/effects/presets/" + builtin, {{"name", "x"}, {"effects_chain", ok_chain}}), 403, "read-only"});
  cases.push_back({"delete built-in", del("/effects/presets/" + builtin), 403, "read-only"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    const json body = c.reply.json_body();
    ASSERT_TRUE(body.contains("detail")) << c.what;
    EXPECT_NE(body["detail"].dump().find(c.detail_part), std::string::npos) << c.what << ": " << body["detail"];
  }
  EXPECT_EQ(get("/effects/presets").json_body().size(), 4u) << "no failed request left a preset behind";
}

TEST_F(EffectsApi, PreviewProcessesTheCleanTakeWithoutStoringAnything) {
  const auto source = tone(440, 0.5, 1.0);
  const std::string id = import_generation(source);
  const size_t versions_before = generation(id)["versions"].size();

  Reply r = post("/effects/preview/" + id, {{"effects_chain", kGainDown}});
  ASSERT_EQ(r.header("Content-Type").rfind("audio/", 0), 0u) << r.header("Content-Type");
  const auto out = decode(r);
  const auto original = decode(get("/audio/" + id));
  ASSERT_EQ(out.frames(), original.frames());
  EXPECT_NEAR(rms_of(out) / rms_of(original), 0.1, 0.01);
  EXPECT_EQ(generation(id)["versions"].size(), versions_before);

  EXPECT_EQ(post("/effects/preview/no-such-generation", {{"effects_chain", kGainDown}}).status, 404);
  Reply bad = post("/effects/preview/" + id, {{"effects_chain", json::array({{{"type", "gain"}, {"params", {{"gain_db", 500}}}}})}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.json_body()["detail"].get<std::string>().find("gain_db"), std::string::npos);
  EXPECT_EQ(post("/effects/preview/" + id, json::object()).status, 422);
}

TEST_F(EffectsApi, ApplyEffectsAddsADefaultVersionWithProcessedAudio) {
  const std::string id = import_generation(tone(5000, 0.5, 1.0));
  const json before = generation(id);
  ASSERT_FALSE(before["versions"].empty());
  const std::string clean_id = before["versions"][0]["id"];

  const json lowpass = json::array({{{"type", "lowpass"}, {"enabled", true}, {"params", {{"cutoff_frequency_hz", 500}}}}});
  Reply r = post("/generations/" + id + "/versions/apply-effects",
                 {{"effects_chain", lowpass}, {"source_version_id", clean_id}, {"set_as_default", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json v = r.json_body();
  EXPECT_EQ(v["effects_chain"], lowpass);
  EXPECT_EQ(v["source_version_id"], clean_id);
  EXPECT_EQ(v["is_default"], true);
  EXPECT_TRUE(v["label"].is_string());

  const auto processed = decode(get("/audio/version/" + v["id"].get<std::string>()));
  const auto clean = decode(get("/audio/version/" + clean_id));
  ASSERT_EQ(processed.frames(), clean.frames());
  EXPECT_LT(rms_of(processed) / rms_of(clean), 0.1) << "a 500 Hz low-pass must all but remove a 5 kHz tone";

  const json after = generation(id);
  ASSERT_EQ(after["versions"].size(), before["versions"].size() + 1);
  int defaults = 0;
  for (const auto& x : after["versions"]) defaults += x["is_default"].get<bool>() ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  // The generation's own audio is now the processed take.
  EXPECT_LT(rms_of(decode(get("/audio/" + id))) / rms_of(clean), 0.1);
}

TEST_F(EffectsApi, ApplyEffectsFromAnEffectedTakeAndWithoutMakingItDefault) {
  const std::string id = import_generation(tone(300, 0.5, 0.5));
  const std::string first =
      post("/generations/" + id + "/versions/apply-effects", {{"effects_chain", kGainDown}}).json_body()["id"];
  // Without a source the clean take is used, so a second -20 dB gives the same level, not -40 dB ...
  Reply again = post("/generations/" + id + "/versions/apply-effects",
                     {{"effects_chain", kGainDown}, {"set_as_default", false}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json_body()["is_default"], false);
  // ... while naming the processed take as the source stacks the effects.
  Reply stacked = post("/generations/" + id + "/versions/apply-effects",
                       {{"effects_chain", kGainDown}, {"source_version_id", first}});
  ASSERT_EQ(stacked.status, 200) << stacked.body;
  EXPECT_EQ(stacked.json_body()["source_version_id"], first);
  const double level_first = rms_of(decode(get("/audio/version/" + first)));
  const double level_again = rms_of(decode(get("/audio/version/" + again.json_body()["id"].get<std::string>())));
  const double level_stacked = rms_of(decode(get("/audio/version/" + stacked.json_body()["id"].get<std::string>())));
  EXPECT_NEAR(level_again / level_first, 1.0, 0.05);
  EXPECT_NEAR(level_stacked / level_first, 0.1, 0.02);
  // The default stayed with the last take that asked for it.
  const json final_state = generation(id);
  for (const auto& v : final_state["versions"])
    EXPECT_EQ(v["is_default"].get<bool>(), v["id"] == stacked.json_body()["id"]) << v["label"];
}

TEST_F(EffectsApi, ApplyEffectsFaults) {
  const std::string id = import_generation(tone(300, 0.5, 0.3));
  const std::string other = import_generation(tone(300, 0.5, 0.3));
  const std::string other_version = generation(other)["versions"][0]["id"];
  const std::string path = "/generations/" + id + "/versions/apply-effects";
  struct Case {
    const char* what;
    Reply reply;
    int status;
  };
  const size_t before = generation(id)["versions"].size();
  std::vector<Case> cases;
  cases.push_back({"unknown generation",
                   post("/generations/nope/versions/apply-effects", {{"effects_chain", kGainDown}}), 404});
  cases.push_back({"unknown source", post(path, {{"effects_chain", kGainDown}, {"source_version_id", "nope"}}), 404});
  cases.push_back({"source of another generation",
                   post(path, {{"effects_chain", kGainDown}, {"source_version_id", other_version}}), 404});
  cases.push_back({"missing chain", post(path, json::object()), 422});
  cases.push_back({"chain not a list", post(path, {{"effects_chain", "gain"}}), 422});
  cases.push_back({"unknown type", post(path, {{"effects_chain", json::array({{{"type", "fuzz"}}})}}), 422});
  cases.push_back({"unknown parameter",
                   post(path, {{"effects_chain", json::array({{{"type", "delay"}, {"params", {{"time", 1}}}}})}}), 422});
  cases.push_back({"set_as_default not a boolean", post(path, {{"effects_chain", kGainDown}, {"set_as_default", "yes"}}), 422});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_TRUE(c.reply.json_body().contains("detail")) << c.what;
  }
  EXPECT_EQ(generation(id)["versions"].size(), before) << "no failed request added a version";
}

}  // namespace
}  // namespace qmtest
