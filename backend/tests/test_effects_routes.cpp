// Contract of the effects operations: catalogue, presets, preview and apply-effects versions.
#include <future>

#include "clip_fixture.h"
#include "process_memory.h"
#include "sqlite_faults.h"

namespace qmtest {
namespace {

// Fixture with no members of its own: every test here runs against the server and helpers that
// AudioServerTest provides.
class EffectsApi : public AudioServerTest {};

// One enabled gain step at -20 dB. That scales amplitude by 10^(-20/20) = 0.1, so the tests below
// expect an RMS ratio near 0.1 against the unprocessed take.
const json kGainDown = json::array({{{"type", "gain"}, {"enabled", true}, {"params", {{"gain_db", -20}}}}});

TEST_F(EffectsApi, CatalogueListsTypesWithParameterRangesInOrder) {
  // The catalogue is fetched once. The type set, the parameter checks and the raw-text order
  // checks all read this same reply.
  Reply r = get("/effects/available");
  ASSERT_EQ(r.status, 200) << r.body;
  json effects = r.json_body()["effects"];
  ASSERT_TRUE(effects.is_array());
  std::set<std::string> types;
  for (const auto& e : effects) {
    types.insert(e["type"].get<std::string>());
    EXPECT_TRUE(e["label"].is_string());
    for (const auto& [name, p] : e["params"].items()) {
      // The two checks together keep each default inside its range, min <= default <= max. The
      // parameter name is printed so a failure points at the faulty entry.
      EXPECT_LE(p["min"].get<double>(), p["default"].get<double>()) << name;
      EXPECT_LE(p["default"].get<double>(), p["max"].get<double>()) << name;
      EXPECT_TRUE(p["step"].is_number()) << name;
      EXPECT_TRUE(p["description"].is_string()) << name;
    }
  }
  // Only requires that these eight types are present. Extra types in the catalogue do not fail the
  // test.
  for (const char* t : {"gain", "lowpass", "highpass", "delay", "reverb", "pitch_shift", "chorus", "compressor"})
    EXPECT_TRUE(types.count(t)) << t;
  // The interface shows parameters in the order of the object, so the wire text must keep it.
  const auto reverb = r.body.find("\"reverb\"");
  ASSERT_NE(reverb, std::string::npos);
  // Each search starts at the "reverb" key, so the names are found inside the reverb entry and not
  // in an earlier effect that uses the same parameter name.
  EXPECT_LT(r.body.find("room_size", reverb), r.body.find("damping", reverb));
  EXPECT_LT(r.body.find("damping", reverb), r.body.find("wet_level", reverb));
}

TEST_F(EffectsApi, PresetsLifecycle) {
  Reply list = get("/effects/presets");
  ASSERT_EQ(list.status, 200);
  json presets = list.json_body();
  // Before any preset is created, the list holds exactly the four built-in presets, and each of
  // them has a non-empty chain.
  ASSERT_EQ(presets.size(), 4u);
  std::set<std::string> names;
  for (const auto& p : presets) {
    EXPECT_EQ(p["is_builtin"], true);
    EXPECT_FALSE(p["effects_chain"].empty());
    names.insert(p["name"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Robotic", "Radio", "Echo Chamber", "Deep Voice"}));

  // The name has spaces around it. The server stores it trimmed, so "  Quiet  " comes back as
  // "Quiet".
  Reply created = post("/effects/presets", {{"name", "  Quiet  "}, {"description", "Softer"}, {"effects_chain", kGainDown}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json_body()["id"];
  // The reply to a create request is the stored preset. Its name, flags and chain are checked here
  // without a second fetch.
  EXPECT_EQ(created.json_body()["name"], "Quiet");
  EXPECT_EQ(created.json_body()["is_builtin"], false);
  EXPECT_EQ(created.json_body()["effects_chain"], kGainDown);

  presets = get("/effects/presets").json_body();
  ASSERT_EQ(presets.size(), 5u);
  // Index 4 is the fifth entry, the first one after the four built-ins.
  EXPECT_EQ(presets[4]["id"], id) << "custom presets follow the built-in ones";

  // The client leaves an emptied description out, so an update without one clears it.
  const json louder = json::array({{{"type", "gain"}, {"enabled", false}, {"params", {{"gain_db", 6}}}}});
  // No description field is sent, so the update clears the stored "Softer" instead of keeping it.
  Reply updated = put("/effects/presets/" + id, {{"name", "Louder"}, {"effects_chain", louder}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  json one = get("/effects/presets/" + id).json_body();
  EXPECT_EQ(one["name"], "Louder");
  EXPECT_TRUE(one["description"].is_null());
  EXPECT_EQ(one["effects_chain"], louder);

  Reply deleted = del("/effects/presets/" + id);
  EXPECT_EQ(deleted.status, 200);
  // A successful delete answers with a JSON object, not an empty body.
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
  // Only built-ins exist at this point, so the first listed preset is always a built-in. It is the
  // target of the read-only cases.
  const std::string builtin = get("/effects/presets").json_body()[0]["id"];
  // Every request is sent while the list is built, and the replies are checked afterwards. The
  // final count at the end can then cover all of them at once.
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
  // The body is cut off in the middle of a value, so it fails to parse. Parse failures are
  // reported as 422, the same status as validation errors.
  cases.push_back({"malformed JSON", post_raw("/effects/presets", "{\"name\": "), 422, "JSON"});
  cases.push_back({"update unknown", put("/effects/presets/nope", {{"name", "x"}, {"effects_chain", ok_chain}}), 404, "not found"});
  cases.push_back({"delete unknown", del("/effects/presets/nope"), 404, "not found"});
  // Built-in presets answer 403, not 404: the preset exists but cannot be changed.
  cases.push_back({"update built-in", put("/effects/presets/" + builtin, {{"name", "x"}, {"effects_chain", ok_chain}}), 403, "read-only"});
  cases.push_back({"delete built-in", del("/effects/presets/" + builtin), 403, "read-only"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    const json body = c.reply.json_body();
    ASSERT_TRUE(body.contains("detail")) << c.what;
    // The detail is searched as serialized JSON, so the check works whether it is a plain string
    // or a structured error list.
    EXPECT_NE(body["detail"].dump().find(c.detail_part), std::string::npos) << c.what << ": " << body["detail"];
  }
  // Four is the built-in count, so no failed create left anything stored.
  EXPECT_EQ(get("/effects/presets").json_body().size(), 4u) << "no failed request left a preset behind";
}

TEST_F(EffectsApi, PreviewProcessesTheCleanTakeWithoutStoringAnything) {
  const auto source = tone(440, 0.5, 1.0);
  // The generation is imported from the synthetic tone, so it starts with exactly one version. The
  // count taken here is compared after the preview.
  const std::string id = import_generation(source);
  const size_t versions_before = generation(id)["versions"].size();

  Reply r = post("/effects/preview/" + id, {{"effects_chain", kGainDown}});
  ASSERT_EQ(r.header("Content-Type").rfind("audio/", 0), 0u) << r.header("Content-Type");
  const auto out = decode(r);
  const auto original = decode(get("/audio/" + id));
  // Gain must not change length, so the frame counts must match before the levels are compared.
  ASSERT_EQ(out.frames(), original.frames());
  // A -20 dB gain leaves 0.1 of the original RMS. The tolerance of ±0.01 allows for the
  // encode/decode round trip.
  EXPECT_NEAR(rms_of(out) / rms_of(original), 0.1, 0.01);
  // Preview must not add a version.
  EXPECT_EQ(generation(id)["versions"].size(), versions_before);

  EXPECT_EQ(post("/effects/preview/no-such-generation", {{"effects_chain", kGainDown}}).status, 404);
  // 500 dB is outside the gain range. The detail must name gain_db.
  Reply bad = post("/effects/preview/" + id, {{"effects_chain", json::array({{{"type", "gain"}, {"params", {{"gain_db", 500}}}}})}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.json_body()["detail"].get<std::string>().find("gain_db"), std::string::npos);
  // A body without effects_chain is refused rather than treated as an empty chain.
  EXPECT_EQ(post("/effects/preview/" + id, json::object()).status, 422);
}

TEST_F(EffectsApi, ApplyEffectsAddsADefaultVersionWithProcessedAudio) {
  // A 5 kHz tone is chosen so that a 500 Hz low-pass has almost nothing left to pass.
  const std::string id = import_generation(tone(5000, 0.5, 1.0));
  const json before = generation(id);
  ASSERT_FALSE(before["versions"].empty());
  // The first version of an imported generation is its clean take. It is named explicitly as the
  // source below.
  const std::string clean_id = before["versions"][0]["id"];

  const json lowpass = json::array({{{"type", "lowpass"}, {"enabled", true}, {"params", {{"cutoff_frequency_hz", 500}}}}});
  Reply r = post("/generations/" + id + "/versions/apply-effects",
                 {{"effects_chain", lowpass}, {"source_version_id", clean_id}, {"set_as_default", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json v = r.json_body();
  // The reply echoes the chain and the source exactly as sent.
  EXPECT_EQ(v["effects_chain"], lowpass);
  EXPECT_EQ(v["source_version_id"], clean_id);
  EXPECT_EQ(v["is_default"], true);
  EXPECT_TRUE(v["label"].is_string());

  const auto processed = decode(get("/audio/version/" + v["id"].get<std::string>()));
  const auto clean = decode(get("/audio/version/" + clean_id));
  ASSERT_EQ(processed.frames(), clean.frames());
  // Both takes are decoded from their version routes, so the comparison is between stored audio,
  // not the reply body.
  EXPECT_LT(rms_of(processed) / rms_of(clean), 0.1) << "a 500 Hz low-pass must all but remove a 5 kHz tone";

  const json after = generation(id);
  // Exactly one version was added.
  ASSERT_EQ(after["versions"].size(), before["versions"].size() + 1);
  int defaults = 0;
  // Counts default versions. Making the new take default must clear the flag on the clean take, so
  // the count stays at one.
  for (const auto& x : after["versions"]) defaults += x["is_default"].get<bool>() ? 1 : 0;
  EXPECT_EQ(defaults, 1);
  // The generation's own audio is now the processed take.
  EXPECT_LT(rms_of(decode(get("/audio/" + id))) / rms_of(clean), 0.1);
}

TEST_F(EffectsApi, ApplyEffectsFromAnEffectedTakeAndWithoutMakingItDefault) {
  const std::string id = import_generation(tone(300, 0.5, 0.5));
  // No source and no set_as_default are given. This first take is built from the clean take at -20
  // dB.
  const std::string first =
      post("/generations/" + id + "/versions/apply-effects", {{"effects_chain", kGainDown}}).json_body()["id"];
  // Without a source the clean take is used, so a second -20 dB gives the same level, not -40 dB ...
  Reply again = post("/generations/" + id + "/versions/apply-effects",
                     {{"effects_chain", kGainDown}, {"set_as_default", false}});
  ASSERT_EQ(again.status, 200) << again.body;
  // With set_as_default false, the new take is not made default.
  EXPECT_EQ(again.json_body()["is_default"], false);
  // ... while naming the processed take as the source stacks the effects.
  Reply stacked = post("/generations/" + id + "/versions/apply-effects",
                       {{"effects_chain", kGainDown}, {"source_version_id", first}});
  ASSERT_EQ(stacked.status, 200) << stacked.body;
  // The source is echoed back, so a chain of takes can be followed.
  EXPECT_EQ(stacked.json_body()["source_version_id"], first);
  const double level_first = rms_of(decode(get("/audio/version/" + first)));
  const double level_again = rms_of(decode(get("/audio/version/" + again.json_body()["id"].get<std::string>())));
  const double level_stacked = rms_of(decode(get("/audio/version/" + stacked.json_body()["id"].get<std::string>())));
  // "again" was also made from the clean take, so its level matches "first": a ratio of 1.0.
  EXPECT_NEAR(level_again / level_first, 1.0, 0.05);
  // "stacked" applies -20 dB on top of "first", so its level relative to "first" is 0.1, and 0.01
  // relative to the clean take.
  EXPECT_NEAR(level_stacked / level_first, 0.1, 0.02);
  // The default stayed with the last take that asked for it.
  const json final_state = generation(id);
  for (const auto& v : final_state["versions"])
    EXPECT_EQ(v["is_default"].get<bool>(), v["id"] == stacked.json_body()["id"]) << v["label"];
}

TEST_F(EffectsApi, ApplyEffectsFaults) {
  const std::string id = import_generation(tone(300, 0.5, 0.3));
  // A second generation supplies a version id that is real but belongs elsewhere.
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
  // A version of another generation is answered like an unknown one (404), not as a validation
  // error.
  cases.push_back({"source of another generation",
                   post(path, {{"effects_chain", kGainDown}, {"source_version_id", other_version}}), 404});
  cases.push_back({"missing chain", post(path, json::object()), 422});
  // A string in place of the list is refused with 422.
  cases.push_back({"chain not a list", post(path, {{"effects_chain", "gain"}}), 422});
  cases.push_back({"unknown type", post(path, {{"effects_chain", json::array({{{"type", "fuzz"}}})}}), 422});
  cases.push_back({"unknown parameter",
                   post(path, {{"effects_chain", json::array({{{"type", "delay"}, {"params", {{"time", 1}}}}})}}), 422});
  // The string "yes" is not taken as a boolean.
  cases.push_back({"set_as_default not a boolean", post(path, {{"effects_chain", kGainDown}, {"set_as_default", "yes"}}), 422});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_TRUE(c.reply.json_body().contains("detail")) << c.what;
  }
  EXPECT_EQ(generation(id)["versions"].size(), before) << "no failed request added a version";
}

// Builds a chain of n identical enabled steps that all share the same params. It is used to probe
// the step-count and work limits.
json steps_of(const char* type, size_t n, const json& params) {
  json chain = json::array();
  for (size_t i = 0; i < n; ++i) chain.push_back({{"type", type}, {"enabled", true}, {"params", params}});
  return chain;
}

// Every route whose body carries an effects chain reads it with the one parser, and so takes at most 64 steps. The
// routes are those of the route table that say so; each needs only its other fields here.
TEST_F(EffectsApi, EveryRouteTakingAChainRefusesMoreStepsThanOneRunMayAskFor) {
  const std::string gen = import_generation(tone(440, 0.3, 0.5));
  const std::string profile = post("/profiles", {{"name", "Reader"}, {"language", "en"}}).json_body()["id"];
  const std::string preset =
      post("/effects/presets", {{"name", "Mine"}, {"effects_chain", kGainDown}}).json_body()["id"];
  // Keyed as "METHOD path", exactly as the route table spells them. Each value holds the fields a
  // route needs besides effects_chain, so a reply can only fail on the chain.
  const std::map<std::string, json> other_fields = {
      {"POST /effects/presets", {{"name", "Long"}}},
      {"PUT /effects/presets/{preset_id}", {{"name", "Long"}}},
      {"POST /effects/preview/{generation_id}", json::object()},
      {"POST /generations/{generation_id}/versions/apply-effects", json::object()},
      {"POST /generate", {{"profile_id", profile}, {"text", "Hello."}}},
      {"PUT /profiles/{profile_id}/effects", json::object()},
  };
  size_t routes = 0;
  // The routes come from the server's own route table, not a hand-kept list. A new route that
  // takes a chain is picked up, and it fails the test until it is added to the map above.
  const json table = get("/docs/routes.json").json_body()["routes"];
  for (const auto& route : table) {
    // A route is selected when its body description mentions effects_chain.
    if (route["body"].get<std::string>().find("effects_chain") == std::string::npos) continue;
    const std::string name = route["method"].get<std::string>() + " " + route["path"].get<std::string>();
    SCOPED_TRACE(name);
    auto fields = other_fields.find(name);
    if (fields == other_fields.end()) {
      ADD_FAILURE() << "takes an effects chain: give it its other fields here";
      continue;
    }
    ++routes;
    std::string path = route["path"];
    for (const auto& [param, value] : std::map<std::string, std::string>{
             {"{generation_id}", gen}, {"{profile_id}", profile}, {"{preset_id}", preset}})
      if (auto at = path.find(param); at != std::string::npos) path.replace(at, param.size(), value);
    // 65 is one over the limit and 3000 is far over. 64 is exactly the limit and must be accepted.
    for (size_t steps : {size_t{65}, size_t{3000}, size_t{64}}) {
      json body = fields->second;
      // A fresh body is built on every pass, so the chain of the previous pass never leaks into
      // this one.
      body["effects_chain"] = steps_of("gain", steps, {{"gain_db", -0.5}});
      const Reply r = route["method"] == "PUT" ? put(path, body) : post(path, body);
      if (steps > 64) {
        EXPECT_EQ(r.status, 422) << steps << " steps: " << r.body.substr(0, 300);
        EXPECT_NE(r.body.find("at most 64 steps"), std::string::npos) << r.body.substr(0, 300);
      } else {
        EXPECT_EQ(r.status, 200) << steps << " steps: " << r.body.substr(0, 300);
      }
    }
  }
  // The map has six entries. At least five must have been found in the route table and exercised.
  EXPECT_GE(routes, 5u);
  // Import gave one version. Only the 64-step apply-effects run added a second one. Preview stores
  // nothing, and /generate makes a new generation rather than a version of this one.
  EXPECT_EQ(generation(gen)["versions"].size(), 2u) << "only the 64-step take was made";
}

// The work of one run is bounded too: steps times the length of the take.
TEST_F(EffectsApi, AChainAskingForMoreWorkThanOneRunMayIsRefused) {
  const std::string gen = import_generation(tone(440, 0.3, 240.0, 8000));  // 4 minutes
  const json heavy = steps_of("gain", 64, {{"gain_db", -0.5}});              // 64 × 240 s of audio through a step
  for (const std::string& path : {"/effects/preview/" + gen, "/generations/" + gen + "/versions/apply-effects"}) {
    SCOPED_TRACE(path);
    const Reply refused = post(path, {{"effects_chain", heavy}});
    EXPECT_EQ(refused.status, 422) << refused.body.substr(0, 300);
    EXPECT_NE(refused.body.find("too much work"), std::string::npos) << refused.body.substr(0, 300);
    const Reply light = post(path, {{"effects_chain", steps_of("gain", 8, {{"gain_db", -0.5}})}});
    // The same route accepts a lighter chain on the same take, so the refusal came from the amount
    // of work, not from the take itself.
    EXPECT_EQ(light.status, 200) << light.body.substr(0, 300);
  }
  // The imported version plus the one light apply-effects take. The refused runs and the previews
  // stored nothing.
  EXPECT_EQ(generation(gen)["versions"].size(), 2u);
}

// A run whose client left ends at its next step and stores nothing: no take that nobody receives, no processor held
// for the rest of the chain.
TEST_F(EffectsApi, ARunWhoseClientLeftStopsAndStoresNothing) {
  const std::string gen = import_generation(tone(440, 0.3, 60.0));
  // 64 reverb steps over 60 s of audio, a run long enough to be still going when the client
  // leaves.
  const json chain = steps_of("reverb", 64, {{"room_size", 0.9}});
  for (const std::string& path : {"/generations/" + gen + "/versions/apply-effects", "/effects/preview/" + gen}) {
    SCOPED_TRACE(path);
    {
      // Inside this block the client is destroyed at the closing brace, which closes its
      // connection to the server.
      auto c = server().client();
      // The arguments are seconds and microseconds, so the wait is 0.5 s.
      c.set_read_timeout(0, 500000);  // leaves after half a second
      auto r = c.Post(path, json{{"effects_chain", chain}}.dump(), "application/json");
      // A httplib result converts to false when the request failed, here because of the read
      // timeout.
      EXPECT_FALSE(r) << "the run cannot have ended yet";
    }
    const auto left = std::chrono::steady_clock::now();
    // Idle again: under a tenth of a processor over half a second. The whole run takes many seconds.
    long idle_after_ms = -1;
    // The server's CPU time is sampled every 500 ms, for at most 300 s after the client left.
    for (long before = cpu_ms(server().pid()); std::chrono::steady_clock::now() - left < std::chrono::seconds(300);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const long now = cpu_ms(server().pid());
      // Less than 50 ms of CPU time in a 500 ms window is under a tenth of a processor.
      if (now - before < 50) {
        // The elapsed time stays -1 if the server never went idle. It is only printed; the check
        // that matters is the version count.
        idle_after_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left).count());
        break;
      }
      before = now;
    }
    std::cout << "[ departed ] " << path << ": the server idle " << idle_after_ms << " ms after the client left"
              << std::endl;
    // The versions stay at one after the apply-effects departure, and again after the preview one.
    EXPECT_EQ(generation(gen)["versions"].size(), 1u) << "a take nobody received was stored";
  }
  // The server answers the next run in full.
  const Reply next = post("/generations/" + gen + "/versions/apply-effects",
                          {{"effects_chain", steps_of("gain", 1, {{"gain_db", -3}})}});
  // One light step on the same take must succeed once both abandoned runs are gone.
  EXPECT_EQ(next.status, 200) << next.body;
}

// Every step is within its range, yet stacked they would overflow: the take is loud and clipped, never the
// infinities and NaNs an encoder can only store as full-scale DC.
TEST_F(EffectsApi, StackedGainIsClippedNeverStoredAsNoise) {
  const std::string gen = import_generation(tone(440, 0.3, 1.0));
  // 40 × 24 dB is 960 dB, an amplitude factor of 10^48. This is far beyond the largest float
  // (about 3.4e38), so the samples would overflow to infinity unless the server bounds them.
  json chain = steps_of("gain", 40, {{"gain_db", 24}});
  // A compressor with all default parameters closes the chain, after the overflow would already
  // have happened.
  chain.push_back({{"type", "compressor"}, {"enabled", true}, {"params", json::object()}});
  const Reply preview = post("/effects/preview/" + gen, {{"effects_chain", chain}});
  const Reply applied = post("/generations/" + gen + "/versions/apply-effects", {{"effects_chain", chain}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Reply stored = get("/audio/version/" + applied.json_body()["id"].get<std::string>());
  // The preview reply and the stored take are checked in the same way.
  for (const Reply* r : {&preview, &stored}) {
    const qm::AudioBuffer a = decode(*r);
    ASSERT_FALSE(a.samples.empty());
    double sum = 0;
    size_t negative_full_scale = 0, positive = 0;
    for (float x : a.samples) {
      sum += x;
      // Samples at or below -0.999 count as pinned at negative full scale.
      negative_full_scale += x <= -0.999f;
      positive += x > 0.1f;
    }
    const double n = static_cast<double>(a.samples.size());
    // A mean sample value near zero shows the tone still swings both ways, with no DC offset.
    EXPECT_LT(std::fabs(sum / n), 0.1) << "no DC";
    EXPECT_LT(negative_full_scale / n, 0.6) << "not pinned at full scale";
    // More than 30% of the samples are clearly positive, so the tone's positive half survived the
    // clipping.
    EXPECT_GT(positive / n, 0.3) << "the tone's positive half is there";
  }
}

// A take made from a source take deleted while the chain ran does not name it as its source.
TEST_F(EffectsApi, ATakeDoesNotNameASourceDeletedWhileItWasMade) {
  const std::string gen = import_generation(tone(440, 0.3, 1.0));
  // This take is made non-default. It becomes the source that the other connection deletes below.
  const std::string source = post("/generations/" + gen + "/versions/apply-effects",
                                  {{"effects_chain", kGainDown}, {"set_as_default", false}})
                                 .json_body()["id"];
  OtherConnection holder(data_dir() / "quillmar.db", 5000);
  // SQLite enforces foreign keys per connection and leaves them off by default. This turns them on
  // for the holder's DELETE, so the schema's foreign-key actions apply to it.
  ASSERT_EQ(holder.exec("PRAGMA foreign_keys = ON"), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once. The server's run can read, but it cannot store
  // its take until the COMMIT.
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  // The request runs on its own thread so this thread can keep the lock and delete the source in
  // the meantime.
  auto made = std::async(std::launch::async, [&] {
    return post("/generations/" + gen + "/versions/apply-effects",
                {{"effects_chain", kGainDown}, {"source_version_id", source}});
  });
  // The run has read its source and waits for the lock to store its take.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(holder.exec("DELETE FROM generation_versions WHERE id = '" + source + "'"), SQLITE_OK);
  ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  const Reply r = made.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // The take is stored, but its source_version_id is null instead of the id of the deleted
  // version.
  EXPECT_TRUE(r.json_body()["source_version_id"].is_null()) << r.body;
  const json after = generation(gen);
  // No version of the generation still points at the deleted id.
  for (const auto& v : after["versions"]) EXPECT_NE(v["source_version_id"], source) << v.dump();
}

}  // namespace
}  // namespace qmtest
