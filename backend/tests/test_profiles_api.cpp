// Voice profiles, samples, preset voices, avatars, profile effects and profile export/import.
#include <future>
#include <thread>

#include "archive.h"
#include "ascii_text.h"
#include "core_fixture.h"
#include "db.h"
#include "sqlite_faults.h"

namespace qmtest {
namespace {

// Adds nothing to CoreApiTest; it only groups the profile tests under one name.
class ProfilesApiTest : public CoreApiTest {};

TEST_F(ProfilesApiTest, CreateListGetUpdateDelete) {
  json p = create_profile("Anna", {{"description", "Warm"}, {"personality", "  a cheerful sailor. Loves the sea.  "},
                                   {"default_engine", "chatterbox"}});
  EXPECT_EQ(p["name"], "Anna");
  EXPECT_EQ(p["voice_type"], "cloned");
  EXPECT_EQ(p["personality"], "a cheerful sailor. Loves the sea.");
  EXPECT_EQ(p["sample_count"], 0);
  EXPECT_EQ(p["generation_count"], 0);
  EXPECT_TRUE(p["avatar_path"].is_null());
  std::string id = p["id"];

  auto list = get("/profiles").json_body();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);

  // The voices page sends only name, description and language: the rest stays.
  auto r = put("/profiles/" + id, {{"name", "Anna B"}, {"description", nullptr}, {"language", "de"}});
  // A partial update leaves out default_engine and personality, and both must keep their values.
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = get("/profiles/" + id).json_body();
  EXPECT_EQ(got["name"], "Anna B");
  // Sending null for description clears it, while fields that are not sent stay as they were.
  EXPECT_TRUE(got["description"].is_null());
  EXPECT_EQ(got["language"], "de");
  EXPECT_EQ(got["default_engine"], "chatterbox");
  EXPECT_EQ(got["personality"], "a cheerful sailor. Loves the sea.");
  // An explicit null clears.
  put("/profiles/" + id, {{"default_engine", nullptr}, {"personality", "   "}});
  got = get("/profiles/" + id).json_body();
  // A whitespace-only personality is stored as null, just like an explicit null.
  EXPECT_TRUE(got["default_engine"].is_null());
  EXPECT_TRUE(got["personality"].is_null());

  EXPECT_EQ(del("/profiles/" + id).status, 200);
  // After deletion the id is unknown everywhere, and the list is empty again.
  EXPECT_EQ(get("/profiles/" + id).status, 404);
  EXPECT_TRUE(get("/profiles").json_body().empty());
}

TEST_F(ProfilesApiTest, InvalidProfilesAre422) {
  std::string long_name(101, 'x');
  for (const json& body : std::vector<json>{
           {{"language", "en"}},
           {{"name", ""}, {"language", "en"}},
           {{"name", "   "}, {"language", "en"}},
           {{"name", long_name}, {"language", "en"}},
           {{"name", "A"}, {"language", "xx"}},
           {{"name", "A"}, {"language", "en"}, {"description", std::string(501, 'd')}},
           {{"name", "A"}, {"language", "en"}, {"personality", std::string(2001, 'p')}},
           {{"name", "A"}, {"language", "en"}, {"default_engine", "nope"}},
           {{"name", "A"}, {"language", "en"}, {"voice_type", "robot"}},
           {{"name", "A"}, {"language", "en"}, {"voice_type", "preset"}, {"preset_engine", "qwen"}, {"preset_voice_id", "amber"}},
           {{"name", "A"}, {"language", "en"}, {"voice_type", "preset"}, {"preset_engine", "kokoro"}, {"preset_voice_id", "nobody"}},
       }) {
    auto r = post("/profiles", body);
    EXPECT_EQ(r.status, 422) << body.dump() << " → " << r.body;
  }
  // A name of 100 characters counted as characters, not bytes, is fine.
  std::string hundred;
  // Each "é" is two UTF-8 bytes. The name is 200 bytes but 100 characters, and it must pass the
  // 100-character limit.
  for (int i = 0; i < 100; ++i) hundred += "é";
  EXPECT_EQ(post("/profiles", {{"name", hundred}, {"language", "en"}}).status, 200);
  // The eleven refused bodies wrote nothing, so only this one profile exists.
  EXPECT_TRUE(get("/profiles").json_body().size() == 1);
}

TEST_F(ProfilesApiTest, UnknownIdsAre404) {
  auto wav = tone_wav();
  struct Case {
    std::string method, path;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/profiles/missing"},
                                         {"PUT", "/profiles/missing"},
                                         {"DELETE", "/profiles/missing"},
                                         {"GET", "/profiles/missing/samples"},
                                         {"POST", "/profiles/missing/samples"},
                                         {"PUT", "/profiles/samples/missing"},
                                         {"DELETE", "/profiles/samples/missing"},
                                         {"GET", "/profiles/missing/avatar"},
                                         {"POST", "/profiles/missing/avatar"},
                                         {"DELETE", "/profiles/missing/avatar"},
                                         {"PUT", "/profiles/missing/effects"},
                                         {"POST", "/profiles/missing/compose"},
                                         {"GET", "/profiles/missing/export"},
                                         {"GET", "/profiles/presets/nosuchengine"},
                                         {"GET", "/samples/missing"}}) {
    // Each request carries a body that would pass validation, so only the unknown id can cause the
    // 404. The avatar branch checks no method, because GET and DELETE are handled before it. "PUT
    // /profiles/samples/missing" skips the POST-only sample branch and lands in the sample-text
    // branch.
    Reply r;
    if (c.method == "GET") r = get(c.path);
    else if (c.method == "DELETE") r = del(c.path);
    else if (c.path.find("samples") != std::string::npos && c.method == "POST")
      r = post_form(c.path, {{"file", wav, "a.wav", "audio/wav"}, {"reference_text", "hi", "", ""}});
    else if (c.path.find("avatar") != std::string::npos)
      r = post_form(c.path, {{"file", png_bytes(), "a.png", "image/png"}});
    else if (c.method == "PUT" && c.path.find("effects") != std::string::npos)
      r = put(c.path, {{"effects_chain", nullptr}});
    else if (c.method == "PUT" && c.path.find("samples") != std::string::npos)
      r = put(c.path, {{"reference_text", "x"}});
    else if (c.method == "PUT")
      r = put(c.path, {{"name", "x"}});
    else
      r = post(c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path << " → " << r.body;
    // A 404 carries a detail body just like a validation error does.
    EXPECT_TRUE(r.json_body().contains("detail")) << r.body;
  }
}

TEST_F(ProfilesApiTest, PresetListsComeBeforeProfileIds) {
  for (const char* engine : {"kokoro", "qwen_custom_voice"}) {
    // /profiles/presets/{engine} must be routed before /profiles/{id}; otherwise "presets" would
    // be looked up as a profile id and give a 404.
    auto r = get(std::string("/profiles/presets/") + engine);
    ASSERT_EQ(r.status, 200) << r.body;
    auto voices = r.json_body()["voices"];
    ASSERT_FALSE(voices.empty());
    for (auto& v : voices)
      for (const char* k : {"voice_id", "name", "gender", "language"}) EXPECT_TRUE(v[k].is_string()) << v.dump();
  }
  // An engine without presets answers 200 with an empty list. Only an unknown engine answers 404.
  EXPECT_TRUE(get("/profiles/presets/qwen").json_body()["voices"].empty());
}

TEST_F(ProfilesApiTest, PresetProfileTakesItsEngineAsDefault) {
  auto r = post("/profiles", {{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"},
                              {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = r.json_body();
  EXPECT_EQ(p["voice_type"], "preset");
  EXPECT_EQ(p["preset_engine"], "kokoro");
  EXPECT_EQ(p["preset_voice_id"], "amber");
  EXPECT_EQ(p["default_engine"], "kokoro");
}

TEST_F(ProfilesApiTest, SamplesLifecycle) {
  std::string pid = create_profile()["id"];
  auto r = post_form("/profiles/" + pid + "/samples",
                     {{"file", tone_wav(1.5), "s.wav", "audio/wav"}, {"reference_text", "Hello world", "", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto sample = r.json_body();
  EXPECT_EQ(sample["profile_id"], pid);
  EXPECT_EQ(sample["reference_text"], "Hello world");
  std::string sid = sample["id"];
  // sample_count on the profile rises with each stored sample.
  EXPECT_EQ(get("/profiles/" + pid).json_body()["sample_count"], 1);

  auto audio = fetch_audio("/samples/" + sid);
  // The stored audio keeps its 1.5 s length to within 10 ms.
  EXPECT_NEAR(audio.duration(), 1.5, 0.01);

  r = put("/profiles/samples/" + sid, {{"reference_text", "Changed"}});
  ASSERT_EQ(r.status, 200);
  // The reply to a reference-text update names the profile the sample belongs to.
  EXPECT_EQ(r.json_body()["profile_id"], pid);
  EXPECT_EQ(get("/profiles/" + pid + "/samples").json_body()[0]["reference_text"], "Changed");

  EXPECT_EQ(del("/profiles/samples/" + sid).status, 200);
  EXPECT_TRUE(get("/profiles/" + pid + "/samples").json_body().empty());
  // Deleting a sample also removes its audio, so the plain /samples route then answers 404.
  EXPECT_EQ(get("/samples/" + sid).status, 404);
}

TEST_F(ProfilesApiTest, BadSampleUploads) {
  std::string pid = create_profile()["id"];
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems form;
    int status;
  };
  // Content that is present but not audio gives 400. A missing or too-long field fails validation
  // with 422. The reference text may be at most 1000 characters.
  for (const auto& c : std::vector<Case>{
           {"not audio", {{"file", "this is text", "a.wav", "audio/wav"}, {"reference_text", "x", "", ""}}, 400},
           {"empty file", {{"file", "", "a.wav", "audio/wav"}, {"reference_text", "x", "", ""}}, 400},
           {"no file", {{"reference_text", "x", "", ""}}, 422},
           {"no text", {{"file", tone_wav(), "a.wav", "audio/wav"}}, 422},
           {"text too long", {{"file", tone_wav(), "a.wav", "audio/wav"}, {"reference_text", std::string(1001, 'a'), "", ""}}, 422},
       }) {
    auto r = post_form("/profiles/" + pid + "/samples", c.form);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(get("/profiles/" + pid + "/samples").json_body().empty());
  // No refused upload left a file. The samples folder may be missing or empty, but it must not
  // hold anything.
  EXPECT_FALSE(fs::exists(data_dir() / "profiles" / pid / "samples") &&
               !fs::is_empty(data_dir() / "profiles" / pid / "samples"));
}

TEST_F(ProfilesApiTest, AvatarUploadServeAndRemove) {
  std::string pid = create_profile()["id"];
  // The declared image type is not trusted: bytes that are not a PNG are refused.
  EXPECT_EQ(post_form("/profiles/" + pid + "/avatar", {{"file", "GIF? no", "a.png", "image/png"}}).status, 400);
  // A valid PNG header followed by 5 MiB of zeros must be refused as too large, whatever the
  // header says.
  EXPECT_EQ(post_form("/profiles/" + pid + "/avatar",
                      {{"file", png_bytes() + std::string(5 * 1024 * 1024, '\0'), "a.png", "image/png"}})
                .status,
            413);
  auto r = post_form("/profiles/" + pid + "/avatar", {{"file", png_bytes(), "a.png", "image/png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(get("/profiles/" + pid).json_body()["avatar_path"].is_string());
  auto img = get("/profiles/" + pid + "/avatar");
  EXPECT_EQ(img.status, 200);
  // The avatar comes back byte for byte with an image/png type.
  EXPECT_EQ(img.body, png_bytes());
  EXPECT_EQ(img.header("Content-Type"), "image/png");
  EXPECT_EQ(del("/profiles/" + pid + "/avatar").status, 200);
  EXPECT_TRUE(get("/profiles/" + pid).json_body()["avatar_path"].is_null());
  EXPECT_EQ(get("/profiles/" + pid + "/avatar").status, 404);
}

TEST_F(ProfilesApiTest, EffectsChainSetValidateAndClear) {
  std::string pid = create_profile()["id"];
  json chain = json::array({{{"type", "reverb"}, {"enabled", true}, {"params", json::object()}}});
  auto r = put("/profiles/" + pid + "/effects", {{"effects_chain", chain}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(get("/profiles/" + pid).json_body()["effects_chain"][0]["type"], "reverb");
  // Each entry's type is validated, so an unknown effect makes the whole chain fail.
  EXPECT_EQ(put("/profiles/" + pid + "/effects", {{"effects_chain", json::array({{{"type", "nope"}}})}}).status, 422);
  // The field is required even though its value may be null. An empty object is refused.
  EXPECT_EQ(put("/profiles/" + pid + "/effects", json::object()).status, 422);
  // An explicit null chain clears the effects, and the profile then reports null.
  EXPECT_EQ(put("/profiles/" + pid + "/effects", {{"effects_chain", nullptr}}).status, 200);
  EXPECT_TRUE(get("/profiles/" + pid).json_body()["effects_chain"].is_null());
}

TEST_F(ProfilesApiTest, ComposeNeedsAPersonality) {
  std::string plain = create_profile("Plain")["id"];
  // A profile without a personality has nothing to compose from, so the request fails with 400.
  EXPECT_EQ(post("/profiles/" + plain + "/compose").status, 400);
  std::string pid = create_profile("Captain", {{"personality", "A grumpy old captain. Hates storms."}})["id"];
  auto r = post("/profiles/" + pid + "/compose");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string text = r.json_body()["text"];
  // The composed text uses both the profile's name and the words of its personality.
  EXPECT_NE(text.find("Captain"), std::string::npos);
  EXPECT_NE(text.find("grumpy old captain"), std::string::npos);
}

TEST_F(ProfilesApiTest, ExportImportGivesAnEqualProfileWithSamples) {
  json p = create_profile("Export Me", {{"description", "d"}, {"personality", "Calm."}, {"default_engine", "tada"}});
  std::string pid = p["id"];
  // Fills every exportable part before the export: effects, two samples at different rates, and an
  // avatar.
  put("/profiles/" + pid + "/effects", {{"effects_chain", json::array({{{"type", "reverb"}}})}});
  post_form("/profiles/" + pid + "/samples", {{"file", tone_wav(1.0), "a.wav", "audio/wav"}, {"reference_text", "one", "", ""}});
  post_form("/profiles/" + pid + "/samples", {{"file", tone_wav(2.0, 22050), "b.wav", "audio/wav"}, {"reference_text", "two", "", ""}});
  post_form("/profiles/" + pid + "/avatar", {{"file", png_bytes(), "a.png", "image/png"}});
  // Read again after all changes, so that p holds the final counts and chain to compare against.
  p = get("/profiles/" + pid).json_body();

  auto zip = get("/profiles/" + pid + "/export");
  ASSERT_EQ(zip.status, 200);
  // The download name is built from the profile name: "Export Me" becomes
  // "profile-export-me.quillmar.zip".
  EXPECT_NE(zip.header("Content-Disposition").find("profile-export-me.quillmar.zip"), std::string::npos);

  auto r = post_form("/profiles/import", {{"file", zip.body, "profile-export-me.quillmar.zip", "application/zip"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json q = r.json_body();
  EXPECT_NE(q["id"], pid);
  // The source profile still exists, so the import takes the first free suffixed name.
  EXPECT_EQ(q["name"], "Export Me (2)") << "the original still bears its name";
  for (const char* k : {"description", "language", "voice_type", "default_engine", "personality", "effects_chain",
                        "sample_count"})
    EXPECT_EQ(q[k], p[k]) << k;
  EXPECT_TRUE(q["avatar_path"].is_string());
  EXPECT_EQ(get("/profiles/" + q["id"].get<std::string>() + "/avatar").body, png_bytes());
  auto samples = get("/profiles/" + q["id"].get<std::string>() + "/samples").json_body();
  ASSERT_EQ(samples.size(), 2u);
  // Samples come back in their original order, each with its own reference text.
  EXPECT_EQ(samples[0]["reference_text"], "one");
  EXPECT_EQ(samples[1]["reference_text"], "two");
  // The 22050 Hz sample keeps its two-second length through export and import.
  EXPECT_NEAR(fetch_audio("/samples/" + samples[1]["id"].get<std::string>()).duration(), 2.0, 0.01);
}

// A name is one voice: create and rename refuse a name another profile bears (case, in any script, and surrounding
// blanks aside), an import takes the first free "Name (n)", and a pair named alike in a store from before both load
// and can be edited and renamed apart. The steps run in order on one server.
TEST_F(ProfilesApiTest, ANameIsOneVoice) {
  // twin2 is created as "Other" because create would refuse a second "Twin". The clash is written
  // straight into the database below.
  std::map<std::string, std::string> ids = {{"anna", create_profile("Anna")["id"]},
                                            {"bob", create_profile("Bob")["id"]},
                                            {"twin1", create_profile("Twin")["id"]},
                                            {"twin2", create_profile("Other")["id"]}};
  // The server is stopped first, so that the direct write below does not race its own connection.
  server_.reset();
  {
    qm::Database db;
    db.open(data_dir() / "quillmar.db");
    // Makes two profiles whose names differ only in case, like a store from before names were
    // unique.
    db.exec("UPDATE profiles SET name = 'twin' WHERE id = ?", {ids["twin2"]});
  }
  // Restarted on the same data directory, it must load the clashing pair rather than reject it.
  server_ = std::make_unique<ServerProcess>(ServerProcess::Options{data_dir()});
  ASSERT_EQ(get("/profiles").json_body().size(), 4u);

  const std::string long_name(100, 'L');
  struct Step {
    std::string op;      // create, rename (name and description, as the screens send), edit (no name), import
    std::string target;  // the profile renamed or edited
    std::string name;
    int status;
    std::string stored;  // the name the profile bears afterwards
  };
  // Worked examples. " BOB " is trimmed, and renaming Bob to its own name in another case is
  // allowed. "bob" becomes free again once Bob is "Bobby". Importing "anna" gives "anna (3)"
  // because "Anna (2)" is already taken. Importing "Anna (2)" gives "Anna (4)", not "Anna (2)
  // (2)". A second 100-character name is cut to 96 characters plus " (2)", which keeps it at 100.
  const std::vector<Step> steps = {
      {"create", "", "Anna", 409, ""},
      {"create", "", "  anna\t", 409, ""},
      {"create", "", "ANNA", 409, ""},
      {"create", "", "twin", 409, ""},
      {"create", "", "Anna B", 200, "Anna B"},
      {"rename", "bob", "anna", 409, "Bob"},
      {"rename", "bob", "Twin", 409, "Bob"},
      {"rename", "bob", "Bob", 200, "Bob"},
      {"rename", "bob", " BOB ", 200, "BOB"},
      {"rename", "bob", "Bobby", 200, "Bobby"},
      {"create", "", "bob", 200, "bob"},
      {"rename", "twin1", "Twin", 200, "Twin"},
      {"rename", "twin2", "TWIN", 200, "TWIN"},
      {"edit", "twin2", "", 200, "TWIN"},
      {"rename", "twin2", "Anna", 409, "TWIN"},
      {"rename", "twin2", "Twin Two", 200, "Twin Two"},
      {"rename", "twin1", "twin two", 409, "Twin"},
      {"create", "", "Twin", 409, ""},
      {"import", "", "Zed", 200, "Zed"},
      {"import", "", "Anna", 200, "Anna (2)"},
      {"import", "", "anna", 200, "anna (3)"},
      {"import", "", "Anna (2)", 200, "Anna (4)"},
      {"import", "", "Twin", 200, "Twin (2)"},
      {"import", "", long_name, 200, long_name},
      {"import", "", long_name, 200, std::string(96, 'L') + " (2)"},
      {"rename", "anna", "Anna (3)", 409, "Anna"},
      // Case in every script, and a letter's composed and decomposed spellings, are the same name.
      {"create", "", "\u00c9mile", 200, "\u00c9mile"},
      {"create", "", "\u00e9mile", 409, ""},
      {"create", "", "E\u0301MILE", 409, ""},
      {"rename", "bob", "\u00e9MILE", 409, "Bobby"},
      {"create", "", "Stra\u00dfe", 200, "Stra\u00dfe"},
      {"create", "", "STRASSE", 409, ""},
      {"create", "", "\u03a3\u03bf\u03c6\u03af\u03b1", 200, "\u03a3\u03bf\u03c6\u03af\u03b1"},
      {"create", "", "\u03c3\u03bf\u03c6\u03af\u03b1", 409, ""},
      {"create", "", "\u0414\u0430\u0448\u0430", 200, "\u0414\u0430\u0448\u0430"},
      {"import", "", "\u0434\u0430\u0448\u0430", 200, "\u0434\u0430\u0448\u0430 (2)"},
      {"create", "", "Emile", 200, "Emile"},
  };
  // Starts at the four profiles created above. Only a successful create or import adds one.
  size_t expected_count = 4;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string where = step.op + " " + step.target + " '" + step.name + "'";
    const std::string description = "step " + std::to_string(i);
    Reply r;
    if (step.op == "create") {
      r = post("/profiles", {{"name", step.name}, {"language", "en"}});
    } else if (step.op == "rename") {
      r = put("/profiles/" + ids[step.target], {{"name", step.name}, {"description", description}});
    } else if (step.op == "edit") {
      r = put("/profiles/" + ids[step.target], {{"description", "edited"}});
    } else {
      // A minimal archive holds only the manifest with its format and profile, with no samples or
      // avatar.
      json manifest = {{"format", "quillmar-profile"}, {"profile", {{"name", step.name}, {"language", "en"}}}};
      r = post_form("/profiles/import", {{"file", qm::write_zip({{"profile.json", manifest.dump()}}),
                                          "voice.quillmar.zip", "application/zip"}});
    }
    ASSERT_EQ(r.status, step.status) << where << ": " << r.body;
    // A create or import returns the new profile itself. A rename or edit target is fetched again
    // to see what was stored.
    json profile = step.target.empty() ? r.json_body() : get("/profiles/" + ids[step.target]).json_body();
    if (r.status == 409) {
      // The screens show the detail as it is.
      const std::string detail = r.json_body()["detail"];
      EXPECT_NE(detail.find("already exists"), std::string::npos) << where << ": " << detail;
      // For a refused rename, the target must not carry this step's description.
      EXPECT_NE(profile.value("description", json()), description) << where << ": a refused change writes nothing";
    } else if (step.op == "create" || step.op == "import") {
      ++expected_count;
    }
    if (!step.stored.empty()) {
      EXPECT_EQ(profile["name"], step.stored) << where;
    }
    // The total catches a refused create or import that left a row behind anyway.
    EXPECT_EQ(get("/profiles").json_body().size(), expected_count) << where;
  }
}

// Writes of one name at once, queued behind another program's hold on the database: each waits its turn, and the
// name goes to exactly one of them, never to two and never lost to "database is locked". An import of the name
// always lands, under the name or as "Racer (2)".
TEST_F(ProfilesApiTest, WritesOfOneNameAtOnceGiveItToOne) {
  // Bob exists only so that renaming it to "racer" joins the race for the name.
  const std::string bob = create_profile("Bob")["id"];
  json manifest = {{"format", "quillmar-profile"}, {"profile", {{"name", "Racer"}, {"language", "en"}}}};
  const std::string archive = qm::write_zip({{"profile.json", manifest.dump()}});
  // Six creates, one rename and one import all want the same name, one case-blind name in all.
  constexpr size_t kCreates = 6;
  std::vector<Reply> creates(kCreates);
  Reply rename, import;
  {
    // BEGIN IMMEDIATE makes this second connection take SQLite's write lock, so every server write
    // waits behind it.
    OtherConnection holder(data_dir() / "quillmar.db");
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kCreates; ++i)
      clients.emplace_back([&, i] { creates[i] = post("/profiles", {{"name", "Racer"}, {"language", "en"}}); });
    clients.emplace_back([&] { rename = put("/profiles/" + bob, {{"name", "racer"}}); });
    clients.emplace_back([&] {
      import = post_form("/profiles/import", {{"file", archive, "racer.quillmar.zip", "application/zip"}});
    });
    // Long enough for every request to reach the database, far within its wait for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Releasing the lock lets all the queued writes go at once, racing for the name.
    holder.exec("ROLLBACK");
    for (auto& c : clients) c.join();
  }
  size_t named = 0;
  // Each of the seven requests must end in success or a name clash, never a server error or a lock
  // timeout.
  for (const Reply* r : {&creates[0], &creates[1], &creates[2], &creates[3], &creates[4], &creates[5], &rename}) {
    EXPECT_TRUE(r->status == 200 || r->status == 409) << r->status << " " << r->body;
    if (r->status == 200) ++named;
  }
  ASSERT_EQ(import.status, 200) << import.body;
  const std::string imported = import.json_body()["name"];
  // If the import got the bare name, it won the race and nobody else could. Otherwise it took
  // "Racer (2)" and exactly one other writer won.
  if (imported == "Racer") {
    EXPECT_EQ(named, 0u);
  } else {
    EXPECT_EQ(imported, "Racer (2)");
    EXPECT_EQ(named, 1u);
  }
  size_t racers = 0;
  // Counts names that qm::iequals matches with "racer", so that "Racer (2)" is not counted.
  // Exactly one profile may bear the name.
  for (const auto& p : get("/profiles").json_body()) racers += qm::iequals(p["name"].get<std::string>(), "racer");
  EXPECT_EQ(racers, 1u);
}

TEST_F(ProfilesApiTest, ImportRejectsBadArchivesWithoutLeavingAnything) {
  // A well-formed manifest listing one sample. The cases below break the archive around it.
  json manifest = {{"format", "quillmar-profile"},
                   {"version", 1},
                   {"profile", {{"name", "Evil"}, {"language", "en"}}},
                   {"samples", json::array({{{"file", "samples/a.wav"}, {"reference_text", "x"}}})},
                   {"avatar", nullptr}};
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each archive fails a different check. Bad zip bytes, no manifest, a manifest that is not JSON,
  // a listed sample that is missing or not audio, an entry climbing out with "../", an absolute
  // entry path, or an unknown language.
  std::vector<Case> cases = {
      {"not a zip", "PK but not really"},
      {"no manifest", qm::write_zip({{"other.txt", "x"}})},
      {"manifest not json", qm::write_zip({{"profile.json", "{nope"}})},
      {"missing sample file", qm::write_zip({{"profile.json", manifest.dump()}})},
      {"sample not audio", qm::write_zip({{"profile.json", manifest.dump()}, {"samples/a.wav", "text"}})},
      {"zip slip", qm::write_zip({{"profile.json", manifest.dump()}, {"samples/a.wav", tone_wav()},
                                  {"../../escape.txt", "x"}})},
      {"absolute path", qm::write_zip({{"profile.json", manifest.dump()}, {"/etc/passwd", "x"}})},
      {"invalid language", qm::write_zip({{"profile.json", json({{"format", "quillmar-profile"},
                                                                 {"profile", {{"name", "X"}, {"language", "xx"}}}})
                                                               .dump()}})},
  };
  for (const auto& c : cases) {
    auto r = post_form("/profiles/import", {{"file", c.bytes, "x.quillmar.zip", "application/zip"}});
    // All of these are content errors (400), not validation errors, and each comes with a detail
    // string.
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_TRUE(r.json_body()["detail"].is_string()) << c.name;
  }
  // No case left a partial profile behind, not even the ones whose manifest was valid.
  EXPECT_TRUE(get("/profiles").json_body().empty());
  // The path-climbing entry must not have been written outside the data directory.
  EXPECT_FALSE(fs::exists(data_dir().parent_path() / "escape.txt"));
  // A form without the file field fails validation with 422 instead of 400.
  EXPECT_EQ(post_form("/profiles/import", {{"other", "x", "", ""}}).status, 422);
}

// Samples deleted while their profile is exported: each export is a whole archive of the samples the profile has
// (never a 404 for one that went meanwhile), and imports again.
TEST_F(ProfilesApiTest, AnExportWhileSamplesAreDeletedIsWholeNotNotFound) {
  const std::string pid = create_profile("Fading")["id"];
  std::vector<std::string> samples;
  // Twelve samples of 20 s each make an export take long enough to delete samples while it runs.
  for (int i = 0; i < 12; ++i) {
    auto r = post_form("/profiles/" + pid + "/samples",
                       {{"file", tone_wav(20.0, 16000, 200 + 20 * i), "s.wav", "audio/wav"}, {"reference_text", "Hi", "", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    samples.push_back(r.json_body()["id"]);
  }
  // Each sample deleted at another point of an export, from its start to its end.
  auto started = std::chrono::steady_clock::now();
  // A first, undisturbed export measures how long a whole export takes.
  ASSERT_EQ(get("/profiles/" + pid + "/export").status, 200);
  const auto whole = std::chrono::steady_clock::now() - started;
  std::map<int, int> statuses;
  std::string last_archive;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto exported = std::async(std::launch::async, [&] { return get("/profiles/" + pid + "/export"); });
    // Sample i is deleted i/12 of the way through a measured export. i = 0 is deleted at once, and
    // i = 6 about halfway.
    std::this_thread::sleep_for(whole * static_cast<long>(i) / static_cast<long>(samples.size()));
    EXPECT_EQ(del("/profiles/samples/" + samples[i]).status, 200);
    const Reply r = exported.get();
    ++statuses[r.status];
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    // Keeps the last good archive, built when only one sample still existed, for the checks below.
    if (r.status == 200) last_archive = r.body;
  }
  // Prints a tally of the answers, e.g. "12 answered 200", for the test log.
  std::cout << "[ exports  ] ";
  for (const auto& [status, n] : statuses) std::cout << n << " answered " << status << "; ";
  std::cout << std::endl;
  ASSERT_FALSE(last_archive.empty());
  const auto entries = qm::read_zip(last_archive);
  const json manifest = json::parse(qm::find_entry(entries, "profile.json")->data);
  // Every sample the manifest lists must have its file in the archive. A sample deleted during the
  // export is either left out or complete.
  for (const auto& s : manifest["samples"]) EXPECT_NE(qm::find_entry(entries, s["file"]), nullptr) << s.dump();
  del("/profiles/" + pid);
  // With the source profile gone, the archive taken during the deletes must still import.
  EXPECT_EQ(post_form("/profiles/import", {{"file", last_archive, "p.zip", "application/zip"}}).status, 200);
}

}  // namespace
}  // namespace qmtest
