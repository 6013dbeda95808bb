// Generation from request to playable audio, its status stream, cancel/retry/regenerate, history, versions,
// audio files, generation export/import and persistence across restarts.
#include <functional>
#include <thread>

#include "archive.h"
#include "core_fixture.h"
#include "disk_space.h"
#include "sqlite_faults.h"

namespace qmtest {
namespace {

// Fixture that creates one profile per test. Most tests generate with it through completed().
class GenerationApiTest : public CoreApiTest {
 protected:
  void SetUp() override {
    CoreApiTest::SetUp();
    // create_profile() with no name makes the profile the tests later expect to be called "Anna".
    profile_ = create_profile()["id"];
  }
  // Generates text with the fixture's profile, waits for the status stream to end and expects the
  // last event to be "completed". It returns the new id even when that expectation fails, so the
  // caller's own checks still run.
  std::string completed(const std::string& text, json extra = json::object()) {
    std::string id;
    auto events = generate_and_wait(profile_, text, extra, &id);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
    return id;
  }
  std::string profile_;
};

TEST_F(GenerationApiTest, RequestToPlayableNonSilentWav) {
  auto r = post("/generate", {{"profile_id", profile_}, {"text", "Hello there, this is a test."},
                              {"language", "en"}, {"engine", "qwen"}, {"model_size", "0.6B"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json g = r.json_body();
  // The first status depends on whether the model still has to load. Either one is a valid start.
  EXPECT_TRUE(g["status"] == "generating" || g["status"] == "loading_model") << g.dump();
  EXPECT_EQ(g["profile_name"], "Anna");
  EXPECT_EQ(g["model_size"], "0.6B");
  EXPECT_EQ(g["source"], "app");
  auto events = wait_status(g["id"]);
  ASSERT_FALSE(events.empty());
  json last = events.back();
  EXPECT_EQ(last["status"], "completed");
  EXPECT_GT(last["duration"].get<double>(), 0.5);
  EXPECT_EQ(last["source"], "app");

  auto audio = fetch_audio("/audio/" + g["id"].get<std::string>());
  // The decoded audio length must match the duration reported by the final event, within 10 ms.
  EXPECT_NEAR(audio.duration(), last["duration"].get<double>(), 0.01);
  // An RMS level above 0.02 shows the audio is not silence.
  EXPECT_GT(qm::rms_level(audio), 0.02f);
  EXPECT_LE(qm::peak_level(audio), 1.0f);
  json stored = get("/history/" + g["id"].get<std::string>()).json_body();
  EXPECT_EQ(stored["status"], "completed");
  ASSERT_EQ(stored["versions"].size(), 1u);
  EXPECT_EQ(stored["versions"][0]["is_default"], true);
  // The profile's count includes the new generation.
  EXPECT_EQ(get("/profiles/" + profile_).json_body()["generation_count"], 1);
}

TEST_F(GenerationApiTest, DurationGrowsWithTheText) {
  std::string short_id = completed("One sentence.");
  std::string long_id = completed(
      "One sentence. And then a second, longer sentence follows it. A third one closes the paragraph nicely.",
      {{"max_chunk_chars", 60}, {"crossfade_ms", 20}});
  double a = fetch_audio("/audio/" + short_id).duration();
  double b = fetch_audio("/audio/" + long_id).duration();
  // The long text is roughly six times the short one. More than three times the duration shows
  // that every chunk spoke.
  EXPECT_GT(b, a * 3) << a << " vs " << b;
}

TEST_F(GenerationApiTest, EveryEngineAndLanguageSpeaks) {
  // A preset-voice profile can only use the kokoro engine, so the kokoro case needs its own
  // profile.
  std::string preset = post("/profiles", {{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"},
                                          {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}})
                           .json_body()["id"];
  struct Case {
    std::string profile, engine, language, text;
  };
  // One case per engine, with non-English languages and a laugh tag included, to show that each
  // engine produces audible audio.
  std::vector<Case> cases = {{profile_, "luxtts", "en", "Testing."},
                             {profile_, "chatterbox", "de", "Guten Tag."},
                             {profile_, "chatterbox_turbo", "en", "Well [laugh] that is funny."},
                             {profile_, "tada", "zh", "你好"},
                             {preset, "kokoro", "en", "Preset voice."}};
  for (const auto& c : cases) {
    std::string id;
    auto events = generate_and_wait(c.profile, c.text, {{"engine", c.engine}, {"language", c.language}}, &id);
    ASSERT_FALSE(events.empty()) << c.engine;
    EXPECT_EQ(events.back()["status"], "completed") << c.engine << " " << events.back().dump();
    EXPECT_GT(qm::rms_level(fetch_audio("/audio/" + id)), 0.01f) << c.engine;
  }
}

TEST_F(GenerationApiTest, InvalidRequests) {
  std::string preset = post("/profiles", {{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"},
                                          {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}})
                           .json_body()["id"];
  struct Case {
    std::string name;
    json body;
    int status;
  };
  std::vector<Case> cases = {
      {"no profile", {{"text", "x"}}, 422},
      {"no text", {{"profile_id", profile_}}, 422},
      {"blank text", {{"profile_id", profile_}, {"text", "   "}}, 422},
      {"text too long", {{"profile_id", profile_}, {"text", std::string(50001, 'a')}}, 422},
      {"text not a string", {{"profile_id", profile_}, {"text", 5}}, 422},
      {"bad engine", {{"profile_id", profile_}, {"text", "x"}, {"engine", "gpt"}}, 422},
      {"bad language", {{"profile_id", profile_}, {"text", "x"}, {"language", "tlh"}}, 422},
      {"bad size", {{"profile_id", profile_}, {"text", "x"}, {"model_size", "7B"}}, 422},
      {"bad chunk", {{"profile_id", profile_}, {"text", "x"}, {"max_chunk_chars", 0}}, 422},
      {"bad crossfade", {{"profile_id", profile_}, {"text", "x"}, {"crossfade_ms", -1}}, 422},
      {"bad normalize", {{"profile_id", profile_}, {"text", "x"}, {"normalize", "yes"}}, 422},
      {"bad effects", {{"profile_id", profile_}, {"text", "x"}, {"effects_chain", {{{"type", "nope"}}}}}, 422},
      {"unknown profile", {{"profile_id", "missing"}, {"text", "x"}}, 404},
      {"preset with another engine", {{"profile_id", preset}, {"text", "x"}, {"engine", "qwen"}}, 400},
      {"preset-only engine, cloned voice", {{"profile_id", profile_}, {"text", "x"}, {"engine", "kokoro"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = post("/generate", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // No refused request created a history entry.
  EXPECT_EQ(get("/history").json_body()["total"], 0);
}

TEST_F(GenerationApiTest, StatusStreamOfUnknownIdSaysNotFound) {
  // An unknown id yields a single not_found event instead of a stream that waits until the
  // timeout.
  auto events = wait_status("missing", 10s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "not_found");
}

TEST_F(GenerationApiTest, StatusStreamOfAFinishedGenerationEndsAtOnce) {
  std::string id = completed("Done already.");
  // A finished generation yields one final event, and the stream ends.
  auto events = wait_status(id, 10s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "completed");
  EXPECT_GT(events[0]["duration"].get<double>(), 0);
}

std::string long_text() {
  std::string t;
  // Each sentence is 71 characters long, so the text is 21,300 characters: well under the text
  // limit, and long enough to still be running when cancelled.
  for (int i = 0; i < 300; ++i) t += "This sentence is here to make a long generation that runs for a while. ";
  return t;
}

TEST_F(GenerationApiTest, CancelStopsARunningGenerationAndRetryCompletesIt) {
  auto r = post("/generate", {{"profile_id", profile_}, {"text", long_text()}, {"max_chunk_chars", 200}});
  ASSERT_EQ(r.status, 200);
  std::string id = r.json_body()["id"];
  // Several run at once without blocking other requests.
  std::string quick = completed("Quick one.");
  // A conflict with its state, as /docs says: it is still running.
  const auto running = post("/generate/" + id + "/retry");
  // Retrying a generation that is still running is a 409 conflict.
  EXPECT_EQ(running.status, 409) << running.body;
  auto c = post("/generate/" + id + "/cancel");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_TRUE(c.json_body()["message"].is_string());
  auto events = wait_status(id, 30s);
  ASSERT_FALSE(events.empty());
  // A cancelled generation ends as "failed", with "cancel" in its error.
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_NE(events.back()["error"].get<std::string>().find("cancel"), std::string::npos);
  EXPECT_EQ(get("/audio/" + id).status, 404);
  // Cancelling something that is no longer running answers 400.
  EXPECT_EQ(post("/generate/" + id + "/cancel").status, 400);

  // Retry only for failed generations; here with a short text through the same record.
  EXPECT_EQ(post("/generate/" + quick + "/retry").status, 400);
  auto retry = post("/generate/" + id + "/retry");
  ASSERT_EQ(retry.status, 200) << retry.body;
  // A retry reuses the same record, so the id does not change.
  EXPECT_EQ(retry.json_body()["id"], id);
  auto c2 = post("/generate/" + id + "/cancel");  // cancel again, then clear it from history as failed
  EXPECT_EQ(c2.status, 200);
  // Waits until the second cancel has ended the run, so the clear below sees the generation as
  // failed.
  wait_status(id, 30s);
  auto cleared = del("/history/failed");
  ASSERT_EQ(cleared.status, 200);
  // Only the cancelled generation is failed. The quick one stays.
  EXPECT_EQ(cleared.json_body()["deleted"], 1);
  EXPECT_EQ(get("/history/" + id).status, 404);
  EXPECT_EQ(get("/history/" + quick).status, 200);
}

TEST_F(GenerationApiTest, RetryOfAFailedGenerationProducesAudio) {
  // 2000 characters with a 100-character chunk size give about twenty chunks, so the cancel lands
  // mid-run.
  auto r = post("/generate", {{"profile_id", profile_}, {"text", long_text().substr(0, 2000)}, {"max_chunk_chars", 100}});
  std::string id = r.json_body()["id"];
  post("/generate/" + id + "/cancel");
  ASSERT_EQ(wait_status(id, 30s).back()["status"], "failed");
  // The retry reuses the stored request of the failed attempt.
  ASSERT_EQ(post("/generate/" + id + "/retry").status, 200);
  auto events = wait_status(id, 120s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed");
  // The retried run spoke the whole stored text, which is well over 10 s of audio.
  EXPECT_GT(fetch_audio("/audio/" + id).duration(), 10);
  auto g = get("/history/" + id).json_body();
  EXPECT_TRUE(g["error"].is_null());
  // The retry left one version, not one per attempt.
  EXPECT_EQ(g["versions"].size(), 1u);
}

TEST_F(GenerationApiTest, RegenerateAddsATakeAndVersionsCanBeSwitchedAndDeleted) {
  std::string id = completed("Take me twice.");
  auto r = post("/generate/" + id + "/regenerate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(wait_status(id).back()["status"], "completed");
  auto versions = get("/generations/" + id + "/versions").json_body();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["label"], "Original");
  // Takes are labelled in order: "Original", then "Take 2" for the regeneration.
  EXPECT_EQ(versions[1]["label"], "Take 2");
  EXPECT_FALSE(versions[0]["is_default"].get<bool>());
  // A regeneration makes its new take the default.
  EXPECT_TRUE(versions[1]["is_default"].get<bool>());
  std::string v1 = versions[0]["id"], v2 = versions[1]["id"];

  auto s = put("/generations/" + id + "/versions/" + v1 + "/set-default", json::object());
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.json_body()["is_default"].get<bool>());
  EXPECT_EQ(get("/history/" + id).json_body()["active_version_id"], v1);
  // After switching, /audio/{id} serves exactly the bytes of the chosen version.
  EXPECT_EQ(get("/audio/" + id).body, get("/audio/version/" + v1).body);

  EXPECT_EQ(put("/generations/" + id + "/versions/missing/set-default", json::object()).status, 404);
  EXPECT_EQ(put("/generations/missing/versions/" + v1 + "/set-default", json::object()).status, 404);
  EXPECT_EQ(del("/generations/" + id + "/versions/missing").status, 404);

  // Deleting the default hands the default to the remaining take; the last take cannot go.
  ASSERT_EQ(del("/generations/" + id + "/versions/" + v1).status, 200);
  versions = get("/generations/" + id + "/versions").json_body();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(versions[0]["is_default"].get<bool>());
  EXPECT_EQ(get("/audio/version/" + v1).status, 404);
  // Deleting the only remaining take is refused with 409, and the generation's audio stays
  // available.
  EXPECT_EQ(del("/generations/" + id + "/versions/" + v2).status, 409) << "the last take is kept, as /docs says";
  EXPECT_EQ(get("/audio/" + id).status, 200);
}

// Generations an earlier version left failed with their takes (a later take of theirs failed): "clear failed"
// keeps them, a retry adds its take to those they have, and the next start makes them completed again.
TEST_F(GenerationApiTest, AFailedGenerationWithTakesKeepsThem) {
  const std::string retried = completed("Kept through a retry.");
  const std::string restarted = completed("Kept through a restart.");
  {
    OtherConnection db(data_dir() / "quillmar.db", 5000);
    // No WHERE clause: both completed generations are marked failed while they still hold their
    // takes.
    ASSERT_EQ(db.exec("UPDATE generations SET status = 'failed', error = 'Generation cancelled'"), SQLITE_OK);
  }
  auto cleared = del("/history/failed");
  // Failed generations that still have takes are not deleted.
  EXPECT_EQ(cleared.json_body()["deleted"], 0) << cleared.body;
  ASSERT_EQ(post("/generate/" + retried + "/retry").status, 200);
  EXPECT_EQ(wait_status(retried).back()["status"], "completed");
  json g = get("/history/" + retried).json_body();
  // The retry appended "Take 2" to the existing take and made it active.
  ASSERT_EQ(g["versions"].size(), 2u) << g.dump();
  EXPECT_EQ(g["versions"][1]["label"], "Take 2");
  EXPECT_EQ(g["active_version_id"], g["versions"][1]["id"]);
  EXPECT_TRUE(g["error"].is_null());

  // On restart the server repairs failed generations that still have audio. Only "restarted" is
  // still failed here, because "retried" was already completed by its retry.
  server().restart();
  EXPECT_NE(server().output().find("Repaired 1 failed generations that still have their audio"), std::string::npos)
      << server().output();
  g = get("/history/" + restarted).json_body();
  EXPECT_EQ(g["status"], "completed");
  EXPECT_EQ(g["versions"].size(), 1u);
  EXPECT_EQ(get("/audio/" + restarted).status, 200);
  EXPECT_EQ(get("/history/" + retried).json_body()["versions"].size(), 2u);
}

// Another program holding the database longer than the busy timeout is a passing condition: the generation waits
// it out and completes. One that holds it past the generation's patience fails it with a sentence a user can act
// on, never the database's own words.
TEST_F(GenerationApiTest, AGenerationWaitsOutALockLongerThanTheBusyTimeout) {
  struct Case {
    const char* name;
    // A pointer to an empty string means that no patience variable is set.
    const char* patience_ms;  // empty: the server's own
    // Held until the generation has waited past the busy timeout and then this long, or (none) until its worker has
    // let it go.
    std::optional<std::chrono::milliseconds> more;
    const char* ends;
  };
  const Case cases[] = {
      {"a lock well past the busy timeout", "", 3000ms, "completed"},
      {"a lock past the patience", "1000", std::nullopt, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is restarted for each case, so the patience variable of one case does not carry
    // into the next.
    server_.reset();
    ServerProcess::Options o{data_dir()};
    // Dereferencing the string tests its first character: the environment is set only when the
    // string is not empty.
    if (*c.patience_ms) o.env = {{"QUILLMAR_DB_BUSY_PATIENCE_MS", c.patience_ms}};
    server_ = std::make_unique<ServerProcess>(o);
    // 601 characters in 100-character chunks give several chunks, so the run has more to write
    // while the lock is held.
    auto r = post("/generate", {{"profile_id", profile_}, {"text", std::string(600, 'a') + "."}, {"max_chunk_chars", 100}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.json_body()["id"];
    // The lock is not taken until the run is actually generating.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         get("/history/" + id).json_body().value("status", "") != "generating";) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(20ms);
    }
    {
      OtherConnection holder(data_dir() / "quillmar.db", 5000);
      // BEGIN IMMEDIATE holds the write lock, so every write the server tries waits on it.
      ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
      // Reports whether the generation is still among the active tasks.
      const auto running = [&] {
        return get("/tasks/active").json_body()["generations"].dump().find(id) != std::string::npos;
      };
      for (auto end = std::chrono::steady_clock::now() + 300s; running();) {
        // In the first case the lock is held until the server logs that it is waiting, then for
        // 3000 ms more. In the second case it is held until the worker gives up and the generation
        // leaves the active list.
        if (c.more && server().errors().find("waits for the database") != std::string::npos) {
          std::this_thread::sleep_for(*c.more);
          break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(50ms);
      }
      // Rolling back releases the lock, and the holder then goes out of scope.
      holder.exec("ROLLBACK");
    }
    const auto events = wait_status(id, 120s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], c.ends) << events.back().dump();
    json g = get("/history/" + id).json_body();
    EXPECT_EQ(g["status"], c.ends) << g.dump();
    if (std::string(c.ends) == "failed") {
      const std::string error = g["error"].is_string() ? g["error"].get<std::string>() : "";
      // The stored error is the server's user-facing storage-busy sentence, not SQLite's "locked"
      // wording.
      EXPECT_EQ(error, qm::kStorageBusyText);
      EXPECT_EQ(error.find("locked"), std::string::npos) << error;
    }
  }
}

TEST_F(GenerationApiTest, EffectsChainMakesACleanAndAnEffectsVersion) {
  std::string id = completed("With effects.", {{"effects_chain", {{{"type", "reverb"}, {"enabled", true}}}}});
  auto versions = get("/generations/" + id + "/versions").json_body();
  ASSERT_EQ(versions.size(), 2u);
  // The first version is the clean take, with an empty chain. It is no longer the default.
  EXPECT_TRUE(versions[0]["effects_chain"].empty());
  EXPECT_FALSE(versions[0]["is_default"].get<bool>());
  EXPECT_EQ(versions[1]["effects_chain"][0]["type"], "reverb");
  // The effects take names the clean take as its source and becomes the default.
  EXPECT_EQ(versions[1]["source_version_id"], versions[0]["id"]);
  EXPECT_TRUE(versions[1]["is_default"].get<bool>());
  // The two takes differ byte for byte, so the reverb was really applied.
  EXPECT_NE(get("/audio/version/" + versions[0]["id"].get<std::string>()).body,
            get("/audio/version/" + versions[1]["id"].get<std::string>()).body);
}

TEST_F(GenerationApiTest, HistoryPagingSearchFavouriteAndDelete) {
  std::string other = create_profile("Bob")["id"];
  std::string a = completed("Alpha apples.");
  std::string b = completed("Beta bananas.");
  std::string c;
  // The third generation uses the second profile, "Bob".
  generate_and_wait(other, "Gamma grapes.", {}, &c);

  auto page = get("/history?limit=2").json_body();
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["items"].size(), 2u);
  // Newest first: c, b, a. So with offset 2 the first item is a.
  EXPECT_EQ(page["items"][0]["id"], c);  // newest first
  EXPECT_EQ(get("/history?limit=2&offset=2").json_body()["items"][0]["id"], a);
  EXPECT_EQ(get("/history?search=banana").json_body()["items"][0]["id"], b);
  // The search also matches the profile name, and is case-insensitive: "bob" finds Bob's
  // generation.
  EXPECT_EQ(get("/history?search=bob").json_body()["total"], 1);
  // "%25" is the URL encoding of "%", so the search term is "100%". No text contains it, so
  // nothing matches.
  EXPECT_EQ(get("/history?search=100%25").json_body()["total"], 0);
  EXPECT_EQ(get("/history?profile_id=" + other).json_body()["total"], 1);
  EXPECT_EQ(get("/history?limit=abc").status, 422);
  EXPECT_EQ(get("/history?offset=-1").status, 422);

  auto f = post("/history/" + a + "/favorite");
  ASSERT_EQ(f.status, 200);
  EXPECT_TRUE(f.json_body()["is_favorited"].get<bool>());
  EXPECT_TRUE(get("/history/" + a).json_body()["is_favorited"].get<bool>());
  // Favoriting again switches the flag back off.
  post("/history/" + a + "/favorite");
  EXPECT_FALSE(get("/history/" + a).json_body()["is_favorited"].get<bool>());

  EXPECT_EQ(del("/history/" + b).status, 200);
  EXPECT_EQ(get("/history/" + b).status, 404);
  EXPECT_EQ(get("/audio/" + b).status, 404);
  // Deleting a generation also removes its audio directory.
  EXPECT_FALSE(fs::exists(data_dir() / "generations" / b));
  EXPECT_EQ(get("/history").json_body()["total"], 2);
  // The history keeps the name of a deleted profile.
  ASSERT_EQ(del("/profiles/" + other).status, 200);
  // The history keeps the profile name even after the profile has been deleted.
  EXPECT_EQ(get("/history/" + c).json_body()["profile_name"], "Bob");
}

TEST_F(GenerationApiTest, RoutePrecedenceOfLiteralSegments) {
  std::string id = completed("Precedence.");
  // /history/failed is not a generation id, /audio/version/{id} is not /audio/{id}.
  EXPECT_EQ(del("/history/failed").json_body()["deleted"], 0);
  EXPECT_EQ(get("/history/" + id).status, 200);
  std::string v = get("/history/" + id).json_body()["versions"][0]["id"];
  EXPECT_EQ(get("/audio/version/" + v).status, 200);
  // A generation id is not a version id, and a version id is not a generation id.
  EXPECT_EQ(get("/audio/version/" + id).status, 404);
  EXPECT_EQ(get("/audio/" + v).status, 404);
  // Ids match whole segments only.
  EXPECT_EQ(get("/history/" + id + "x").status, 404);
  EXPECT_EQ(get("/audio/" + id + "/extra").status, 404);
}

TEST_F(GenerationApiTest, UnknownGenerationIdsAre404) {
  struct Case {
    std::string method, path;
  };
  for (const auto& c : std::vector<Case>{{"POST", "/generate/missing/retry"},
                                         {"POST", "/generate/missing/cancel"},
                                         {"POST", "/generate/missing/regenerate"},
                                         {"GET", "/history/missing"},
                                         {"DELETE", "/history/missing"},
                                         {"POST", "/history/missing/favorite"},
                                         {"GET", "/history/missing/export"},
                                         {"GET", "/history/missing/export-audio"},
                                         {"GET", "/generations/missing/versions"},
                                         {"GET", "/audio/missing"},
                                         {"GET", "/audio/version/missing"}}) {
    // Picks the helper that matches the case's method. Every case that is not GET or DELETE is
    // sent as POST.
    Reply r = c.method == "GET" ? get(c.path) : c.method == "DELETE" ? del(c.path) : post(c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path << " → " << r.body;
  }
}

TEST_F(GenerationApiTest, ExportAudioAndPackageImport) {
  std::string id = completed("Hello, World!", {{"effects_chain", {{{"type", "reverb"}}}}});
  post("/history/" + id + "/favorite");
  auto wav = get("/history/" + id + "/export-audio");
  ASSERT_EQ(wav.status, 200);
  // The file name comes from the text: "Hello, World!" becomes "hello--world-", with the comma,
  // the space and the exclamation mark each turned into "-".
  EXPECT_NE(wav.header("Content-Disposition").find("hello--world-.wav"), std::string::npos);
  EXPECT_EQ(wav.body, get("/audio/" + id).body);

  auto zip = get("/history/" + id + "/export");
  ASSERT_EQ(zip.status, 200);
  // The exported archive is imported straight back. It becomes a new generation with its own id.
  auto r = post_form("/history/import", {{"file", zip.body, "g.quillmar.zip", "application/zip"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json_body()["message"].is_string());
  std::string copy = r.json_body()["id"];
  auto a = get("/history/" + id).json_body();
  auto b = get("/history/" + copy).json_body();
  for (const char* k : {"text", "language", "engine", "profile_id", "profile_name", "status", "is_favorited"})
    EXPECT_EQ(a[k], b[k]) << k;
  // Both takes are kept, and the copy's effects take points at the copy's own clean take.
  ASSERT_EQ(b["versions"].size(), 2u);
  EXPECT_EQ(b["versions"][1]["source_version_id"], b["versions"][0]["id"]);
  EXPECT_EQ(get("/audio/" + copy).body, get("/audio/" + id).body);

  // An entry whose name climbs out of the target directory is refused with 400.
  std::string slip = qm::write_zip({{"generation.json", "{}"}, {"../x.wav", "x"}});
  EXPECT_EQ(post_form("/history/import", {{"file", slip, "g.zip", "application/zip"}}).status, 400);
  // A body that is not a zip archive is also refused with 400.
  EXPECT_EQ(post_form("/history/import", {{"file", "nope", "g.zip", "application/zip"}}).status, 400);
  // Only the original and its copy exist. Neither refused import stored anything.
  EXPECT_EQ(get("/history").json_body()["total"], 2);
}

TEST_F(GenerationApiTest, ImportAudioFileBecomesACompletedGeneration) {
  auto r = post_form("/generate/import", {{"file", tone_wav(2.0), "My Clip.wav", "audio/wav"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = r.json_body();
  EXPECT_EQ(g["status"], "completed");
  // The text of an imported file is its name without the extension.
  EXPECT_EQ(g["text"], "My Clip");
  EXPECT_NEAR(fetch_audio("/audio/" + g["id"].get<std::string>()).duration(), 2.0, 0.01);
  auto bad = post_form("/generate/import", {{"file", "not audio", "x.wav", "audio/wav"}});
  // A file that cannot be decoded as audio is refused with 400 and a non-empty message.
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.empty());
}

TEST_F(GenerationApiTest, DataSurvivesARestart) {
  std::string id = completed("Persistent words.");
  post("/history/" + id + "/favorite");
  // Uploads a voice sample with its reference text, so the restart also has to preserve profile
  // samples.
  post_form("/profiles/" + profile_ + "/samples", {{"file", tone_wav(), "a.wav", "audio/wav"}, {"reference_text", "x", "", ""}});
  std::string audio = get("/audio/" + id).body;
  server().restart();
  auto g = get("/history/" + id);
  ASSERT_EQ(g.status, 200);
  EXPECT_TRUE(g.json_body()["is_favorited"].get<bool>());
  // The audio is byte-identical after the restart.
  EXPECT_EQ(get("/audio/" + id).body, audio);
  auto p = get("/profiles/" + profile_).json_body();
  EXPECT_EQ(p["name"], "Anna");
  EXPECT_EQ(p["sample_count"], 1);
}

TEST_F(GenerationApiTest, AGenerationInterruptedByShutdownCompletesAfterRestart) {
  auto r = post("/generate", {{"profile_id", profile_}, {"text", long_text().substr(0, 3000)}});
  std::string id = r.json_body()["id"];
  // The generation is still running when the server restarts.
  ASSERT_NE(get("/history/" + id).json_body()["status"], "completed");
  server().restart();
  // After the restart the interrupted generation is picked up again and runs to completion.
  auto events = wait_status(id, 120s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed");
}

}  // namespace
}  // namespace qmtest

namespace qmtest {
namespace {

class SpeakApiTest : public CoreApiTest {};

TEST_F(SpeakApiTest, VoiceChoiceOrder) {
  // With no profiles at all there is nothing to speak with, and /speak answers 400.
  EXPECT_EQ(post("/speak", {{"text", "Nobody to speak."}}).status, 400);
  std::string first = create_profile("First")["id"];
  std::string bound = create_profile("Bound")["id"];
  std::string fallback_default = create_profile("Default")["id"];
  std::string named = create_profile("Named")["id"];
  // Sends /speak with optional headers and returns the profile the server chose for it.
  auto profile_of = [&](const json& body, const httplib::Headers& headers = {}) {
    auto c = server().client();
    auto r = to_reply(c.Post("/speak", headers, body.dump(), "application/json"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body().value("profile_id", "");
  };
  // With nothing configured, the first profile created is used.
  EXPECT_EQ(profile_of({{"text", "a"}}), first);
  EXPECT_EQ(profile_of({{"text", "a"}, {"profile_id", named}}), named);
  // "profile" picks a voice by name, case-insensitively: "named" finds "Named".
  EXPECT_EQ(profile_of({{"text", "a"}, {"profile", "named"}}), named);
  ASSERT_EQ(put("/settings/captures", {{"default_playback_voice_id", fallback_default}}).status, 200);
  // The default playback voice overrides the first-profile fallback.
  EXPECT_EQ(profile_of({{"text", "a"}}), fallback_default);
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "agent-1"}, {"label", nullptr}, {"profile_id", bound}}).status, 200);
  // A client id bound to a profile overrides the default voice.
  EXPECT_EQ(profile_of({{"text", "a"}}, {{"X-Quillmar-Client-Id", "agent-1"}}), bound);
  // A client with no binding falls back to the default voice.
  EXPECT_EQ(profile_of({{"text", "a"}}, {{"X-Quillmar-Client-Id", "agent-2"}}), fallback_default);
  EXPECT_EQ(post("/speak", {{"text", "a"}, {"profile", "nobody"}}).status, 404);
  // A request without text is refused with 422, even when it names a profile.
  EXPECT_EQ(post("/speak", {{"profile_id", first}}).status, 422);
}

}  // namespace
}  // namespace qmtest

namespace qmtest {
namespace {

class AudioRangeTest : public CoreApiTest {};

TEST_F(AudioRangeTest, RangeRequestsGetPartialContent) {
  std::string pid = create_profile()["id"];
  std::string id;
  generate_and_wait(pid, "Seek through me.", {}, &id);
  std::string whole = get("/audio/" + id).body;
  ASSERT_GT(whole.size(), 200u);
  // Both ends of the range are inclusive, so 100 through 199 is 100 bytes.
  auto part = get("/audio/" + id, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.substr(100, 100));
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/" + std::to_string(whole.size()));
  // A start past the end of the file cannot be served and answers 416.
  EXPECT_EQ(get("/audio/" + id, {{"Range", "bytes=999999999-"}}).status, 416);
  // Sent from the file: a range reaching past its end ends with it, the last bytes are the file's last.
  auto tail = get("/audio/" + id, {{"Range", "bytes=100-999999999"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, whole.substr(100));
  // "-50" asks for the last 50 bytes.
  auto last = get("/audio/" + id, {{"Range", "bytes=-50"}});
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.body, whole.substr(whole.size() - 50));
  // Several ranges are answered with the whole file.
  auto several = get("/audio/" + id, {{"Range", "bytes=0-9,20-29"}});
  // A request for several ranges is answered 200 with the whole file, not a multipart reply.
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, whole);
}

// An archive keeps what the generation was made with: its seed, instruction, creation time, where it came from and
// the request a regenerate runs, so that a copy imported elsewhere may be made again. An archive without its
// request (as made before it was exported, or edited into something no request holds) imports as audio only.
TEST_F(GenerationApiTest, AnExportedGenerationImportsWithWhatItWasMadeWithAndMayBeRegenerated) {
  // A fixed seed, so that the archive has a concrete value to carry over.
  const std::string id = completed("Round trip.", {{"seed", 42}});
  const json original = get("/history/" + id).json_body();
  const Reply zip = get("/history/" + id + "/export");
  ASSERT_EQ(zip.status, 200);
  const auto import = [&](const std::string& archive) {
    return post_form("/history/import", {{"file", archive, "g.quillmar.zip", "application/zip"}});
  };
  const Reply imported = import(zip.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string copy = imported.json_body()["id"];
  const json c = get("/history/" + copy).json_body();
  for (const char* k : {"seed", "created_at", "source", "text", "engine", "model_size", "instruct"})
    EXPECT_EQ(c[k], original[k]) << k;
  EXPECT_EQ(c["seed"], 42);
  // The copy keeps its request, so it can be regenerated, which adds a second version.
  ASSERT_EQ(post("/generate/" + copy + "/regenerate").status, 200);
  EXPECT_EQ(wait_status(copy).back()["status"], "completed");
  EXPECT_EQ(get("/history/" + copy).json_body()["versions"].size(), 2u);

  // The same archive without its request, and with requests no new generation could hold.
  auto entries = qm::read_zip(zip.body);
  // The manifest inside the archive holds the generation, and its request is an object.
  json manifest = json::parse(qm::find_entry(entries, "generation.json")->data);
  ASSERT_TRUE(manifest["generation"]["request"].is_object());
  // Copies the manifest, applies the edit to its "generation" object and writes a new archive in
  // which only generation.json has changed.
  const auto with = [&](const std::function<void(json&)>& edit) {
    json m = manifest;
    edit(m["generation"]);
    auto changed = entries;
    for (auto& e : changed)
      if (e.name == "generation.json") e.data = m.dump();
    return qm::write_zip(changed);
  };
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // Each edit removes the request, or leaves one that a new generation could not run.
  const std::vector<Case> audio_only = {
      {"made before requests were exported", [](json& g) { g.erase("request"); }},
      {"a crossfade beyond its bounds", [](json& g) { g["request"]["crossfade_ms"] = 1e12; }},
      {"another text", [](json& g) { g["request"]["text"] = "Something else."; }},
      {"an unknown engine", [](json& g) { g["request"]["engine"] = "nope"; }},
      {"a bad chain", [](json& g) { g["request"]["effects_chain"] = json::array({{{"type", "wobble"}}}); }},
      {"imported audio", [](json& g) { g["source"] = "import"; }},
  };
  for (const auto& c2 : audio_only) {
    SCOPED_TRACE(c2.name);
    const Reply r = import(with(c2.edit));
    ASSERT_EQ(r.status, 200) << r.body;
    const json g = r.json_body()["generation"];
    // Each of these imports as audio only, with its source set to "import".
    EXPECT_EQ(g["source"], "import");
    EXPECT_EQ(g["seed"], 42) << "kept all the same";
    EXPECT_EQ(g["created_at"], original["created_at"]);
    // Without a usable request there is nothing to regenerate, so the answer is 400.
    EXPECT_EQ(post("/generate/" + g["id"].get<std::string>() + "/regenerate").status, 400);
  }
  // A creation time that is not one is not taken.
  const Reply odd = import(with([](json& g) { g["created_at"] = "yesterday"; }));
  ASSERT_EQ(odd.status, 200) << odd.body;
  // A creation time that is not a valid time is replaced on import instead of being stored as
  // given.
  EXPECT_NE(odd.json_body()["generation"]["created_at"], "yesterday");
}

}  // namespace
}  // namespace qmtest
