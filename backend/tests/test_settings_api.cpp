// Contract of the capture and generation settings records: defaults, partial updates answered with the whole
// record, validation, and persistence across a restart.
#include "test_server.h"

namespace {

using qmtest::json;

// Each test gets its own server on a fresh data directory, so the defaults test starts from an
// empty store.
class SettingsApi : public qmtest::ServerTest {};

TEST_F(SettingsApi, DefaultsBeforeAnythingIsStored) {
  auto cap = get("/settings/captures");
  ASSERT_EQ(cap.status, 200);
  json c = cap.json_body();
  EXPECT_EQ(c["hotkey_enabled"], false);
  EXPECT_EQ(c["chord_push_to_talk_keys"], json({"ControlRight", "ShiftRight"}));
  EXPECT_EQ(c["chord_toggle_to_talk_keys"], json({"ControlRight", "ShiftRight", "Space"}));
  EXPECT_EQ(c["allow_auto_paste"], true);
  EXPECT_EQ(c["stt_model"], "turbo");
  EXPECT_EQ(c["language"], "auto");
  EXPECT_EQ(c["auto_refine"], true);
  EXPECT_EQ(c["llm_model"], "0.6B");
  EXPECT_EQ(c["smart_cleanup"], true);
  EXPECT_EQ(c["self_correction"], true);
  EXPECT_EQ(c["preserve_technical"], true);
  // On a non-const json, operator[] inserts a null for a missing key. The contains check runs
  // first, so the key must really be present with a null value.
  EXPECT_TRUE(c.contains("default_playback_voice_id") && c["default_playback_voice_id"].is_null());

  auto gen = get("/settings/generation");
  ASSERT_EQ(gen.status, 200);
  // The whole object is compared, so any extra or missing generation field fails.
  EXPECT_EQ(gen.json_body(), json({{"max_chunk_chars", 800}, {"crossfade_ms", 50}, {"normalize_audio", true},
                                   {"autoplay_on_generate", true}}));
}

TEST_F(SettingsApi, PartialUpdatesChangeOnlyTheFieldsSentAndSurviveRestart) {
  json before = get("/settings/captures").json_body();
  auto r = put("/settings/captures", {{"hotkey_enabled", true}, {"chord_push_to_talk_keys", {"AltGr", "KeyK"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json after = r.json_body();
  // The expected record is built from the fetched defaults. That way only the two changed fields
  // are pinned by this test.
  json expected = before;
  expected["hotkey_enabled"] = true;
  expected["chord_push_to_talk_keys"] = {"AltGr", "KeyK"};
  EXPECT_EQ(after, expected);

  // A second patch keeps the first one's changes.
  r = put("/settings/captures", {{"default_playback_voice_id", "voice-1"}, {"stt_model", "base"}});
  ASSERT_EQ(r.status, 200) << r.body;
  expected["default_playback_voice_id"] = "voice-1";
  expected["stt_model"] = "base";
  EXPECT_EQ(r.json_body(), expected);
  // An explicit null clears the voice id. A null is a value to store, unlike a field that is left
  // out.
  r = put("/settings/captures", {{"default_playback_voice_id", nullptr}});
  expected["default_playback_voice_id"] = nullptr;
  EXPECT_EQ(r.json_body(), expected);

  ASSERT_EQ(put("/settings/generation", {{"crossfade_ms", 0}}).status, 200);
  // 1200.0 is sent as a float and accepted. nlohmann compares 1200 and 1200.0 as equal, so the
  // is_number_integer check below is what shows it is stored as an integer.
  r = put("/settings/generation", {{"max_chunk_chars", 1200.0}, {"autoplay_on_generate", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  json gen = r.json_body();
  EXPECT_EQ(gen, json({{"max_chunk_chars", 1200}, {"crossfade_ms", 0}, {"normalize_audio", true},
                       {"autoplay_on_generate", false}}));
  EXPECT_TRUE(gen["max_chunk_chars"].is_number_integer());

  // restart reuses the same data directory on a new port. get() still reaches the server because
  // the client is built from the port read after the restart.
  server().restart();
  EXPECT_EQ(get("/settings/captures").json_body(), expected);
  EXPECT_EQ(get("/settings/generation").json_body(), gen);
}

TEST_F(SettingsApi, InvalidUpdatesAre422AndChangeNothing) {
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/settings/captures", R"({"hotkey_enabled": "yes"})"},
      {"/settings/captures", R"({"stt_model": "huge"})"},
      {"/settings/captures", R"({"language": "xx"})"},
      {"/settings/captures", R"({"llm_model": "0.6b"})"},
      {"/settings/captures", R"({"chord_toggle_to_talk_keys": "Space"})"},
      {"/settings/captures", R"({"chord_toggle_to_talk_keys": ["Space", 3]})"},
      {"/settings/captures", R"({"default_playback_voice_id": 5})"},
      {"/settings/captures", R"({"no_such_field": true})"},
      // A valid field next to an invalid one must not be stored either.
      {"/settings/captures", R"({"hotkey_enabled": true, "auto_refine": 1})"},
      {"/settings/captures", R"([1, 2])"},
      {"/settings/captures", R"({"hotkey_enabled": tru)"},
      {"/settings/generation", R"({"max_chunk_chars": 99})"},
      {"/settings/generation", R"({"max_chunk_chars": 5001})"},
      {"/settings/generation", R"({"max_chunk_chars": 800.5})"},
      {"/settings/generation", R"({"crossfade_ms": -10})"},
      {"/settings/generation", R"({"normalize_audio": null})"},
  };
  json captures = get("/settings/captures").json_body();
  json generation = get("/settings/generation").json_body();
  for (const auto& c : cases) {
    // The request is sent raw instead of through put(), because put() serialises a json value. It
    // could not send malformed text such as {"hotkey_enabled": tru.
    auto cl = server().client();
    auto r = qmtest::to_reply(cl.Put(c.path, c.body, "application/json"));
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body << " → " << r.body;
    // json_body parses without exceptions, so a body that is not JSON yields a discarded value.
    // contains then returns false instead of throwing.
    EXPECT_TRUE(r.json_body().contains("detail")) << r.body;
  }
  // Every rejected case, including the mixed valid-and-invalid one, must leave both records equal
  // to the snapshots taken before the loop.
  EXPECT_EQ(get("/settings/captures").json_body(), captures);
  EXPECT_EQ(get("/settings/generation").json_body(), generation);
}

}  // namespace
