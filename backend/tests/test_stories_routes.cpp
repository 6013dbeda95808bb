// Contract of the story operations: stories, clips, route precedence and the mixed export.
#include <future>
#include <thread>

#include "clip_fixture.h"
#include "sqlite_faults.h"
#include "whole_mix.h"

namespace qmtest {
namespace {

// Each helper records a failure with EXPECT rather than stopping when the reply is not 200, then
// still returns what the reply holds, so a test goes on and its later checks report the
// consequences.
class StoriesApi : public AudioServerTest {
 protected:
  // The default name "Chapter 1" is what several tests later check against, for instance the story
  // left unchanged by refused calls and the single story named as a user of a generation.
  std::string create_story(const std::string& name = "Chapter 1") {
    Reply r = post("/stories", {{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["id"];
  }
  json story(const std::string& id) {
    Reply r = get("/stories/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }
  // Only the generation is sent, so the server chooses the place: track 0, starting where the
  // story's last clip ends.
  json add_item(const std::string& story_id, const std::string& generation_id) {
    Reply r = post("/stories/" + story_id + "/items", {{"generation_id", generation_id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }
  // The story's clips keyed by id.
  std::map<std::string, json> items_by_id(const std::string& story_id) {
    // Keying by id lets tests compare all of a story's clips with == whatever order the story
    // lists them in; operator[] assignment means a repeated id would keep only its last entry.
    std::map<std::string, json> out;
    const json s = story(story_id);
    for (const auto& it : s["items"]) out[it["id"].get<std::string>()] = it;
    return out;
  }
};

TEST_F(StoriesApi, StoryLifecycle) {
  // Name and description are padded with spaces so the reply shows that both are trimmed before
  // they are stored.
  Reply created = post("/stories", {{"name", "  The Hill  "}, {"description", "  A walk  "}});
  ASSERT_EQ(created.status, 200) << created.body;
  const json s = created.json_body();
  const std::string id = s["id"];
  EXPECT_EQ(s["name"], "The Hill");
  EXPECT_EQ(s["description"], "A walk");
  EXPECT_EQ(s["item_count"], 0);
  EXPECT_TRUE(s["updated_at"].is_string());

  // The third argument of tone is the length in seconds (a 1.5 s tone yields a 1.5 s clip further
  // down), so this generation lasts 0.5 s.
  const std::string gen = import_generation(tone(300, 0.3, 0.5));
  add_item(id, gen);
  json list = get("/stories").json_body();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["item_count"], 1);
  // The list gives a summary of each story, with item_count but without its clips.
  EXPECT_FALSE(list[0].contains("items"));

  // An update without a description clears it: the client leaves an empty one out.
  Reply updated = put("/stories/" + id, {{"name", "Renamed"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  json got = story(id);
  EXPECT_EQ(got["name"], "Renamed");
  EXPECT_TRUE(got["description"].is_null());
  ASSERT_EQ(got["items"].size(), 1u);

  Reply deleted = del("/stories/" + id);
  EXPECT_EQ(deleted.status, 200);
  // A delete answers with a JSON object, not an empty body.
  EXPECT_TRUE(deleted.json_body().is_object());
  EXPECT_EQ(get("/stories/" + id).status, 404);
  EXPECT_TRUE(get("/stories").json_body().empty());
  EXPECT_EQ(get("/history/" + gen).status, 200) << "deleting a story keeps its generations";
}

TEST_F(StoriesApi, StoryFaults) {
  const std::string id = create_story();
  struct Case {
    const char* what;
    Reply reply;
    int status;
  };
  std::vector<Case> cases;
  // Every request is sent first and its reply stored; the loop then checks each status and that
  // each error carries a "detail" field.
  cases.push_back({"create blank name", post("/stories", {{"name", " "}}), 422});
  cases.push_back({"create missing name", post("/stories", {{"description", "x"}}), 422});
  cases.push_back({"create name not text", post("/stories", {{"name", 7}}), 422});
  // A body that is not valid JSON is refused with 422, the same status as a well-formed body with
  // bad fields.
  cases.push_back({"create malformed", post_raw("/stories", "{"), 422});
  cases.push_back({"get unknown", get("/stories/nope"), 404});
  cases.push_back({"update unknown", put("/stories/nope", {{"name", "x"}}), 404});
  cases.push_back({"update blank", put("/stories/" + id, {{"name", ""}}), 422});
  cases.push_back({"delete unknown", del("/stories/nope"), 404});
  cases.push_back({"export unknown", get("/stories/nope/export-audio"), 404});
  // A story that exists but has no clips cannot be exported: 400, not 404.
  cases.push_back({"export empty", get("/stories/" + id + "/export-audio"), 400});
  cases.push_back({"add to unknown story", post("/stories/nope/items", {{"generation_id", "g"}}), 404});
  cases.push_back({"add unknown generation", post("/stories/" + id + "/items", {{"generation_id", "nope"}}), 404});
  cases.push_back({"add without generation", post("/stories/" + id + "/items", json::object()), 422});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_TRUE(c.reply.json_body().contains("detail")) << c.what << ": " << c.reply.body;
  }
  // After all these refusals, including the blank rename, the story still has its first name and
  // no clips, so no refused call changed anything.
  EXPECT_EQ(story(id)["name"], "Chapter 1");
  EXPECT_TRUE(story(id)["items"].empty());
}

TEST_F(StoriesApi, AddedClipsFollowEachOtherWithTheirGenerationDetails) {
  const std::string id = create_story();
  // g1 lasts 1.5 s and g2 0.5 s, so the clips' start times show how the server lines up added
  // clips one after another.
  const std::string g1 = import_generation(tone(300, 0.3, 1.5));
  const std::string g2 = import_generation(tone(300, 0.3, 0.5));
  const json a = add_item(id, g1);
  const json b = add_item(id, g2);
  EXPECT_EQ(a["start_time_ms"], 0);
  EXPECT_NEAR(a["duration"].get<double>(), 1.5, 0.01);
  // b starts where a ends: a starts at 0 and lasts 1.5 s, so b starts at 1500 ms.
  EXPECT_EQ(b["start_time_ms"], 1500);
  for (const auto& it : {a, b}) {
    EXPECT_EQ(it["track"], 0);
    EXPECT_EQ(it["trim_start_ms"], 0);
    EXPECT_EQ(it["trim_end_ms"], 0);
    EXPECT_EQ(it["volume"], 1.0);
    // A null version_id means the clip plays its generation's default take, as setting it back to
    // null further down shows.
    EXPECT_TRUE(it["version_id"].is_null());
    EXPECT_TRUE(it["versions"].is_array());
    EXPECT_EQ(it["engine"], "import");
    EXPECT_TRUE(it.contains("text") && it.contains("profile_name") && it.contains("language"));
  }
  const json items = story(id)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], a["id"]);
  EXPECT_EQ(items[1]["id"], b["id"]);
  EXPECT_EQ(story(id)["item_count"], 2);
}

TEST_F(StoriesApi, LiteralItemRoutesAreNotTakenForItemIds) {
  const std::string id = create_story();
  const std::string g1 = import_generation(tone(300, 0.3, 1.0));
  const std::string g2 = import_generation(tone(300, 0.3, 0.5));
  const std::string a = add_item(id, g1)["id"], b = add_item(id, g2)["id"];

  // Reorder takes generation ids, not clip ids, and lays the clips out back to back in the new
  // order: g2 (500 ms) at 0, then g1 at 500.
  Reply reordered = put("/stories/" + id + "/items/reorder", {{"generation_ids", {g2, g1}}});
  ASSERT_EQ(reordered.status, 200) << reordered.body;
  auto items = items_by_id(id);
  EXPECT_EQ(items[b]["start_time_ms"], 0);
  EXPECT_EQ(items[a]["start_time_ms"], 500);

  // Here the update names the clip by item_id; the next one names it by generation id instead.
  Reply times = put("/stories/" + id + "/items/times", {{"updates", {{{"item_id", a}, {"start_time_ms", 4000}}}}});
  ASSERT_EQ(times.status, 200) << times.body;
  EXPECT_EQ(items_by_id(id)[a]["start_time_ms"], 4000);
  // By generation id too, when that generation has one clip in the story.
  times = put("/stories/" + id + "/items/times", {{"updates", {{{"generation_id", g2}, {"start_time_ms", 250}}}}});
  ASSERT_EQ(times.status, 200) << times.body;
  EXPECT_EQ(items_by_id(id)[b]["start_time_ms"], 250);

  // There is no clip called "reorder": the item routes answer for the item id and find none.
  EXPECT_EQ(del("/stories/" + id + "/items/reorder").status, 404);
  EXPECT_EQ(put("/stories/" + id + "/items/reorder/move", {{"start_time_ms", 0}, {"track", 0}}).status, 404);
  // Neither stray call removed or added a clip.
  EXPECT_EQ(items_by_id(id).size(), 2u);
}

TEST_F(StoriesApi, ReorderAndTimesFaults) {
  const std::string id = create_story();
  const std::string g1 = import_generation(tone(300, 0.3, 0.5));
  const std::string g2 = import_generation(tone(300, 0.3, 0.5));
  add_item(id, g1);
  add_item(id, g2);
  const auto before = items_by_id(id);
  struct Case {
    const char* what;
    Reply reply;
    int status;
  };
  const std::string base = "/stories/" + id + "/items/";
  std::vector<Case> cases;
  // Reorder must name every generation of the story exactly once: a missing one, an unknown one, a
  // repeat, a non-list or non-text ids are all refused.
  cases.push_back({"reorder missing one", put(base + "reorder", {{"generation_ids", {g1}}}), 422});
  cases.push_back({"reorder stranger", put(base + "reorder", {{"generation_ids", {g1, "zzz"}}}), 422});
  cases.push_back({"reorder twice the same", put(base + "reorder", {{"generation_ids", {g1, g1}}}), 422});
  cases.push_back({"reorder not a list", put(base + "reorder", {{"generation_ids", g1}}), 422});
  cases.push_back({"reorder numbers", put(base + "reorder", {{"generation_ids", {1, 2}}}), 422});
  // An unknown story is reported as 404 even with an empty list, which would otherwise be refused
  // as incomplete.
  cases.push_back({"reorder unknown story", put("/stories/nope/items/reorder", {{"generation_ids", json::array()}}), 404});
  cases.push_back({"times without updates", put(base + "times", json::object()), 422});
  cases.push_back({"times unknown item",
                   put(base + "times", {{"updates", {{{"item_id", "nope"}, {"start_time_ms", 1}}}}}), 404});
  cases.push_back({"times negative",
                   put(base + "times", {{"updates", {{{"generation_id", g1}, {"start_time_ms", -5}}}}}), 422});
  // A bad second entry must not leave the first one applied.
  cases.push_back({"times half bad",
                   put(base + "times", {{"updates",
                                         {{{"generation_id", g1}, {"start_time_ms", 9000}},
                                          {{"item_id", "nope"}, {"start_time_ms", 1}}}}}),
                   404});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_TRUE(c.reply.json_body().contains("detail")) << c.what;
  }
  // Comparing the whole map with its state from before the cases shows that no refused request
  // moved anything, including the valid first entry of the half-bad update.
  EXPECT_EQ(items_by_id(id), before);
}

TEST_F(StoriesApi, ClipEditsMoveTrimVolumeAndRemove) {
  const std::string id = create_story();
  const std::string gen = import_generation(tone(300, 0.3, 3.0));
  const std::string item = add_item(id, gen)["id"];
  const std::string base = "/stories/" + id + "/items/" + item;

  // A negative track is accepted; only the start time must not be negative.
  Reply moved = put(base + "/move", {{"start_time_ms", 4000}, {"track", -2}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json_body()["start_time_ms"], 4000);
  EXPECT_EQ(moved.json_body()["track"], -2);

  Reply trimmed = put(base + "/trim", {{"trim_start_ms", 500}, {"trim_end_ms", 250}});
  ASSERT_EQ(trimmed.status, 200) << trimmed.body;
  EXPECT_EQ(trimmed.json_body()["trim_start_ms"], 500);
  EXPECT_EQ(trimmed.json_body()["trim_end_ms"], 250);
  EXPECT_EQ(trimmed.json_body()["start_time_ms"], 4000) << "trimming keeps the clip's place";

  Reply vol = put(base + "/volume", {{"volume", 1.5}});
  ASSERT_EQ(vol.status, 200) << vol.body;
  EXPECT_EQ(vol.json_body()["volume"], 1.5);

  struct Case {
    const char* what;
    Reply reply;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"move negative", put(base + "/move", {{"start_time_ms", -1}, {"track", 0}}), 422});
  cases.push_back({"move without track", put(base + "/move", {{"start_time_ms", 0}}), 422});
  cases.push_back({"move fractional track", put(base + "/move", {{"start_time_ms", 0}, {"track", 0.5}}), 422});
  // The clip lasts 3000 ms, so trims of 2000 and 1000 ms leave nothing to hear and are refused.
  cases.push_back({"trim away everything", put(base + "/trim", {{"trim_start_ms", 2000}, {"trim_end_ms", 1000}}), 422});
  cases.push_back({"trim negative", put(base + "/trim", {{"trim_start_ms", -1}, {"trim_end_ms", 0}}), 422});
  // Each trim alone is far too long; their sum must not wrap around to something that looks short.
  cases.push_back({"trims that overflow",
                   put(base + "/trim", {{"trim_start_ms", int64_t{1} << 62}, {"trim_end_ms", int64_t{1} << 62}}), 422});
  // 2^53 is one past the latest start that other tests in this file get accepted (2^53 - 1).
  cases.push_back({"move past the timeline", put(base + "/move", {{"start_time_ms", int64_t{1} << 53}, {"track", 0}}),
                   422});
  // A volume of 2.0 is accepted in the export test, so the upper bound lies between 2.0 and 2.5;
  // below 0 is refused.
  cases.push_back({"volume too loud", put(base + "/volume", {{"volume", 2.5}}), 422});
  cases.push_back({"volume negative", put(base + "/volume", {{"volume", -0.1}}), 422});
  cases.push_back({"volume text", put(base + "/volume", {{"volume", "loud"}}), 422});
  // The body is sent raw through the client, since put would encode a valid JSON value; to_reply
  // turns the httplib result into a Reply.
  cases.push_back({"malformed body", to_reply(server().client().Put(base + "/volume", "{", "application/json")), 422});
  cases.push_back({"unknown item", put("/stories/" + id + "/items/nope/move", {{"start_time_ms", 0}, {"track", 0}}), 404});
  cases.push_back({"unknown story", put("/stories/nope/items/" + item + "/volume", {{"volume", 1}}), 404});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_TRUE(c.reply.json_body().contains("detail")) << c.what;
  }
  // The refused edits left the values of the earlier successful move, trim and volume in place.
  const json now = items_by_id(id)[item];
  EXPECT_EQ(now["start_time_ms"], 4000);
  EXPECT_EQ(now["trim_start_ms"], 500);
  EXPECT_EQ(now["volume"], 1.5);

  // A clip belongs to one story: its id under another story is unknown there.
  const std::string other = create_story("Other");
  EXPECT_EQ(del("/stories/" + other + "/items/" + item).status, 404);
  Reply removed = del(base);
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(removed.json_body().is_object());
  EXPECT_TRUE(story(id)["items"].empty());
  // A clip that was removed is unknown on a second delete.
  EXPECT_EQ(del(base).status, 404);
}

TEST_F(StoriesApi, SplitLeavesTwoClipsThatPlayTheSameAudio) {
  const std::string id = create_story();
  const std::string gen = import_generation(tone(300, 0.3, 3.0));
  const std::string item = add_item(id, gen)["id"];
  const std::string base = "/stories/" + id + "/items/" + item;
  ASSERT_EQ(put(base + "/move", {{"start_time_ms", 1000}, {"track", 1}}).status, 200);
  // The 3000 ms clip trimmed by 500 ms at each end is heard for 2000 ms, from 1000 to 3000 ms on
  // the timeline.
  ASSERT_EQ(put(base + "/trim", {{"trim_start_ms", 500}, {"trim_end_ms", 500}}).status, 200);
  ASSERT_EQ(put(base + "/volume", {{"volume", 0.5}}).status, 200);

  // The split time counts from the clip's audible start and must fall strictly inside its 2000 ms:
  // 0 and 2000 are the edges, 2500 lies past the end and -100 before the start.
  for (long long bad : {0LL, 2000LL, 2500LL, -100LL}) {
    Reply r = post(base + "/split", {{"split_time_ms", bad}});
    EXPECT_EQ(r.status, 422) << bad << ": " << r.body;
  }
  EXPECT_EQ(post(base + "/split", json::object()).status, 422);
  EXPECT_EQ(post("/stories/" + id + "/items/nope/split", {{"split_time_ms", 800}}).status, 404);
  ASSERT_EQ(story(id)["items"].size(), 1u);

  // Splitting 800 ms in: the first part keeps start 1000 and trim_start 500, with trim_end 500 +
  // 1200 so it is 3000 - 500 - 1700 = 800 ms long; the second starts at 1800 with trim_start 1300
  // and keeps trim_end 500.
  Reply r = post(base + "/split", {{"split_time_ms", 800}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = items_by_id(id);
  ASSERT_EQ(items.size(), 2u);
  const json first = items[item];
  json second;
  // The map holds exactly two clips, so the one whose id is not the original's is the new one.
  for (auto& [k, v] : items)
    if (k != item) second = v;
  EXPECT_EQ(first["start_time_ms"], 1000);
  EXPECT_EQ(first["trim_start_ms"], 500);
  EXPECT_EQ(first["trim_end_ms"], 500 + 1200);
  EXPECT_EQ(second["start_time_ms"], 1800);
  EXPECT_EQ(second["trim_start_ms"], 1300);
  EXPECT_EQ(second["trim_end_ms"], 500);
  EXPECT_EQ(second["generation_id"], gen);
  EXPECT_EQ(second["track"], 1);
  EXPECT_EQ(second["volume"], 0.5);
  EXPECT_NE(second["id"], first["id"]);
}

TEST_F(StoriesApi, DuplicatePlacesACopyAfterTheOriginal) {
  const std::string id = create_story();
  const std::string gen = import_generation(tone(300, 0.3, 2.0));
  const std::string item = add_item(id, gen)["id"];
  const std::string base = "/stories/" + id + "/items/" + item;
  // The 2000 ms clip trimmed by 300 and 200 ms is heard for 1500 ms.
  ASSERT_EQ(put(base + "/trim", {{"trim_start_ms", 300}, {"trim_end_ms", 200}}).status, 200);
  ASSERT_EQ(put(base + "/move", {{"start_time_ms", 100}, {"track", 3}}).status, 200);

  Reply r = post(base + "/duplicate");
  ASSERT_EQ(r.status, 200) << r.body;
  const json copy = r.json_body();
  EXPECT_NE(copy["id"], item);
  EXPECT_EQ(copy["generation_id"], gen);
  // The copy starts where the original ends, 100 + 1500 ms, on the same track and with the same
  // trims.
  EXPECT_EQ(copy["start_time_ms"], 100 + 1500);
  EXPECT_EQ(copy["track"], 3);
  EXPECT_EQ(copy["trim_start_ms"], 300);
  EXPECT_EQ(copy["trim_end_ms"], 200);
  EXPECT_EQ(items_by_id(id).size(), 2u);
  EXPECT_EQ(post("/stories/" + id + "/items/nope/duplicate").status, 404);
}

TEST_F(StoriesApi, ClipPlaysTheChosenTake) {
  const std::string id = create_story();
  const std::string gen = import_generation(tone(300, 0.5, 1.0));
  const std::string other = import_generation(tone(300, 0.5, 1.0));
  const std::string item = add_item(id, gen)["id"];
  // A gain of -20 dB scales amplitude by 10^(-20/20) = 0.1, so the export's RMS should fall to a
  // tenth.
  const json quiet = json::array({{{"type", "gain"}, {"params", {{"gain_db", -20}}}}});
  // A take that is not the default, so the clip has to ask for it.
  Reply fx = post("/generations/" + gen + "/versions/apply-effects", {{"effects_chain", quiet}, {"set_as_default", false}});
  ASSERT_EQ(fx.status, 200) << fx.body;
  const std::string take = fx.json_body()["id"];
  const std::string base = "/stories/" + id + "/items/" + item;

  // The reference level is taken while the clip still plays the default take.
  const double loud = rms_of(decode(get("/stories/" + id + "/export-audio")));
  Reply set = put(base + "/version", {{"version_id", take}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json_body()["version_id"], take);
  EXPECT_EQ(set.json_body()["versions"].size(), 2u);
  EXPECT_NEAR(rms_of(decode(get("/stories/" + id + "/export-audio"))) / loud, 0.1, 0.01);

  // A take of another generation is unknown for this clip, just like an id that does not exist.
  const std::string foreign = generation(other)["versions"][0]["id"];
  EXPECT_EQ(put(base + "/version", {{"version_id", foreign}}).status, 404);
  EXPECT_EQ(put(base + "/version", {{"version_id", "nope"}}).status, 404);
  // Leaving version_id out is refused with 422, while an explicit null below resets the clip to
  // the default take.
  EXPECT_EQ(put(base + "/version", json::object()).status, 422);
  EXPECT_EQ(items_by_id(id)[item]["version_id"], take);

  Reply back = put(base + "/version", {{"version_id", nullptr}});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(back.json_body()["version_id"].is_null());
  EXPECT_NEAR(rms_of(decode(get("/stories/" + id + "/export-audio"))) / loud, 1.0, 0.01);
}

TEST_F(StoriesApi, ExportMixesClipsAtTheirPlacesWithTrimsAndVolumes) {
  // RMS of a constant signal equals its value, so each span of the mix reads as the sum of the
  // clips heard in it.
  constexpr int rate = 16000;
  const std::string id = create_story();
  // Two flat clips make every stretch of the mix readable as one level.
  const std::string ga = import_generation(constant(0.2f, 1.0, rate));
  const std::string gb = import_generation(constant(0.1f, 0.5, rate));
  const std::string a = add_item(id, ga)["id"];
  const std::string b = add_item(id, gb)["id"];
  const std::string pa = "/stories/" + id + "/items/" + a, pb = "/stories/" + id + "/items/" + b;
  // a: heard from 0 to 500 ms (its 200..700 ms) at double volume; b: from 300 to 800 ms on another track.
  ASSERT_EQ(put(pa + "/trim", {{"trim_start_ms", 200}, {"trim_end_ms", 300}}).status, 200);
  ASSERT_EQ(put(pa + "/volume", {{"volume", 2.0}}).status, 200);
  ASSERT_EQ(put(pb + "/move", {{"start_time_ms", 300}, {"track", 1}}).status, 200);
  // and b again, by itself, at 1200 ms.
  Reply dup = post(pb + "/duplicate");
  ASSERT_EQ(dup.status, 200);
  ASSERT_EQ(put("/stories/" + id + "/items/" + dup.json_body()["id"].get<std::string>() + "/move",
                {{"start_time_ms", 1200}, {"track", 0}})
                .status,
            200);

  Reply r = get("/stories/" + id + "/export-audio");
  ASSERT_EQ(r.header("Content-Type").rfind("audio/wav", 0), 0u) << r.header("Content-Type");
  const auto mix = decode(r);
  ASSERT_EQ(mix.sample_rate, rate);
  ASSERT_EQ(mix.channels, 1);
  // The mix ends with the copy at 1700 ms: 1.7 * 16000 = 27200 frames.
  EXPECT_EQ(mix.frames(), static_cast<size_t>(1.7 * rate));
  const auto level = [&](int from_ms, int to_ms) {
    // Eight samples (0.5 ms at 16 kHz) are left out at each end of a span so the edges between
    // levels do not enter the reading.
    return rms_of(mix, static_cast<size_t>(from_ms) * rate / 1000 + 8, static_cast<size_t>(to_ms) * rate / 1000 - 8);
  };
  EXPECT_NEAR(level(0, 300), 0.4, 0.01);     // a alone, doubled
  EXPECT_NEAR(level(300, 500), 0.5, 0.01);   // a and b together
  EXPECT_NEAR(level(500, 800), 0.1, 0.01);   // b alone: a's end trim cut it at 500 ms
  EXPECT_NEAR(level(800, 1200), 0.0, 0.001); // a gap
  EXPECT_NEAR(level(1200, 1700), 0.1, 0.01); // the copy of b
}

TEST_F(StoriesApi, ExportBringsClipsOfDifferentRatesToOneRate) {
  const std::string id = create_story();
  // The fourth argument of tone is the sample rate; each clip lasts 0.5 s, so the mix should last
  // 1.0 s.
  add_item(id, import_generation(tone(440, 0.3, 0.5, 16000)));
  add_item(id, import_generation(tone(440, 0.3, 0.5, 44100)));
  const auto mix = decode(get("/stories/" + id + "/export-audio"));
  EXPECT_EQ(mix.sample_rate, 44100);
  EXPECT_NEAR(mix.duration(), 1.0, 0.01);
  // Both halves keep their level; a clip read at the wrong rate would be cut short or stretched.
  EXPECT_NEAR(rms_of(mix, 2000, 20000), rms_of(mix, 24000, 42000), 0.02);
}

// The export is made a block at a time from the takes' files; its bytes are those of the mix made whole from the
// takes the clips play, as it was first made: overlapping clips on several tracks, trims, volumes (one loud
// enough to clip), takes of four rates (converted to the highest), mono and stereo, an effects take.
TEST_F(StoriesApi, ExportIsTheWholeMixOfTheTakesTheClipsPlayByteForByte) {
  const std::string id = create_story("Byte for byte");
  qm::AudioBuffer stereo = tone(440, 0.5, 0.9, 44100);
  {
    qm::AudioBuffer two;
    two.sample_rate = 44100;
    two.channels = 2;
    // Builds interleaved stereo: the left channel is the mono tone and the right is -0.7 times the
    // sample at (i * 3) mod n, so the two channels differ.
    for (size_t i = 0; i < stereo.samples.size(); ++i) {
      two.samples.push_back(stereo.samples[i]);
      two.samples.push_back(-0.7f * stereo.samples[(i * 3) % stereo.samples.size()]);
    }
    stereo = two;
  }
  // The takes are at 16000, 22050, 44100 and 8000 Hz, with the stereo one at 44100, so every other
  // take has to be converted to 44100.
  const std::vector<std::string> generations = {
      import_generation(tone(220, 0.6, 1.5, 16000)), import_generation(tone(330, 0.5, 1.2, 22050)),
      import_generation(stereo), import_generation(tone(100, 0.9, 2.0, 8000))};
  // A +4 dB take made the default, so the clips of that generation play the effects take rather
  // than the imported one.
  Reply fx = post(
      "/generations/" + generations[1] + "/versions/apply-effects",
      {{"effects_chain", json::array({{{"type", "gain"}, {"params", {{"gain_db", 4}}}}})}, {"set_as_default", true}});
  ASSERT_EQ(fx.status, 200) << fx.body;
  struct Placement {
    size_t generation;
    int64_t start_ms, track, trim_start_ms, trim_end_ms;
    double volume;
  };
  // Each entry is generation index, start ms, track, trim start, trim end and volume; the clips
  // overlap across four tracks, and the volumes of 1.7 and 1.9 on the loudest tones can push the
  // sum past full scale.
  const std::vector<Placement> placements = {
      {0, 0, 0, 123, 77, 1.7}, {1, 400, 1, 0, 0, 0.8},    {2, 950, 2, 10, 333, 1.0},
      {3, 1100, 0, 0, 0, 1.9}, {0, 2500, 3, 500, 0, 1.0}, {2, 4321, 1, 0, 0, 0.5},
  };
  for (const auto& p : placements) {
    const std::string item = add_item(id, generations[p.generation])["id"];
    const std::string base = "/stories/" + id + "/items/" + item;
    ASSERT_EQ(put(base + "/move", {{"start_time_ms", p.start_ms}, {"track", p.track}}).status, 200);
    ASSERT_EQ(put(base + "/trim", {{"trim_start_ms", p.trim_start_ms}, {"trim_end_ms", p.trim_end_ms}}).status, 200);
    ASSERT_EQ(put(base + "/volume", {{"volume", p.volume}}).status, 200);
  }

  // The take each clip plays (its generation's default), as stored, converted whole to the highest rate.
  std::vector<qm::AudioBuffer> takes;
  int rate = 0;
  for (const auto& g : generations) {
    std::string version;
    const json record = generation(g);
    // The take a clip plays when its version_id is unset is the one marked is_default.
    for (const auto& v : record["versions"])
      if (v["is_default"] == true) version = v["id"];
    Reply audio = get("/audio/version/" + version);
    ASSERT_EQ(audio.status, 200) << audio.body;
    takes.push_back(qm::decode_audio(audio.body));
    rate = std::max(rate, takes.back().sample_rate);
  }
  // Each take is converted whole to the highest rate before mixing, which is what the export's
  // output has to match byte for byte.
  for (auto& t : takes)
    if (t.sample_rate != rate) t = qm::resample(t, rate);
  std::vector<qm::MixSource> sources;
  for (const auto& p : placements) {
    const qm::AudioBuffer& t = takes[p.generation];
    // MixSource keeps a pointer to the take's samples; takes is not changed after this point, so
    // those pointers stay valid through the mix.
    sources.push_back({&t.samples, t.channels, p.start_ms, p.trim_start_ms, p.trim_end_ms, p.volume});
  }
  qm::AudioBuffer whole;
  whole.sample_rate = rate;
  whole.samples = whole_mix(sources, rate, whole.channels);
  const std::string expected = qm::encode_wav16(whole);

  Reply r = get("/stories/" + id + "/export-audio");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.header("Content-Type"), "audio/wav");
  // The filename comes from the story name with its spaces turned into hyphens: "Byte for byte"
  // becomes "Byte-for-byte.wav".
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Byte-for-byte.wav\"");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  ASSERT_EQ(r.body.size(), expected.size());
  // Compared with == inside EXPECT_TRUE, so a mismatch prints one message rather than both bodies.
  EXPECT_TRUE(r.body == expected) << "the export differs from the whole mix";
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(whole.channels, 2);
}

// Exports count against the bound on workers held for long: beyond a few mixing at once, one is refused as busy
// (503, with when to ask again); a refused or failed export gives its place back.
TEST_F(StoriesApi, ExportsMixingAtOnceAreBoundedAndGiveTheirPlaceBack) {
  // Long to mix: seconds of a take at the lowest rate brought to the highest.
  const std::string id = create_story();
  // The takes' highest rate is 384000 Hz, so the 1 s take at 8000 Hz is converted up 48 times and
  // each export takes long enough for the requests to overlap.
  add_item(id, import_generation(tone(200, 0.3, 1.0, 8000)));
  add_item(id, import_generation(tone(200, 0.3, 0.05, 384000)));
  const std::string far = create_story("Far");
  const std::string item = add_item(far, import_generation(tone(300, 0.3, 0.5)))["id"];
  // A start of 2^53 - 1 is accepted on the move but makes that story's export fail with 400.
  ASSERT_EQ(
      put("/stories/" + far + "/items/" + item + "/move", {{"start_time_ms", (int64_t{1} << 53) - 1}, {"track", 0}})
          .status,
      200);
  // Refusals before and after the mix is begun leave nothing held.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(get("/stories/" + far + "/export-audio").status, 400);

  constexpr int kAtOnce = 8;
  std::vector<Reply> replies(kAtOnce);
  std::vector<std::thread> clients;
  for (auto& reply : replies)
    clients.emplace_back([&, at = &reply] {
      auto c = server_->client(std::chrono::seconds(300));
      *at = to_reply(c.Get("/stories/" + id + "/export-audio"));
    });
  for (auto& t : clients) t.join();
  int exported = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.status == 200) ++exported;
    if (r.status == 503) {
      ++busy;
      EXPECT_FALSE(r.header("Retry-After").empty());
      EXPECT_NE(r.json_body().value("detail", "").find("busy"), std::string::npos) << r.body;
    }
  }
  // Every reply is either a finished export or a refusal as busy; nothing else is allowed.
  EXPECT_EQ(exported + busy, kAtOnce);
  EXPECT_GE(exported, 1);
  EXPECT_LE(exported, 4) << "exports mixing at once beyond their bound";
  // At most four mix at once, so at least four of the eight have to be refused.
  EXPECT_GE(busy, kAtOnce - 4);
  // Every place given back.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/stories/" + id + "/export-audio").status, 200);
}

TEST_F(StoriesApi, ExportOfAClipFarAlongTheTimelineIsRefusedBeforeItsMixIsMade) {
  const std::string id = create_story();
  const std::string gen = import_generation(tone(300, 0.3, 0.5));
  const std::string item = add_item(id, gen)["id"];
  // The latest start a client can send: its mix would need more memory than any machine has.
  ASSERT_EQ(put("/stories/" + id + "/items/" + item + "/move", {{"start_time_ms", (int64_t{1} << 53) - 1}, {"track", 0}})
                .status,
            200);
  // The refusal comes with a fixed message and status 400; the export that follows shows the
  // server keeps answering.
  Reply r = get("/stories/" + id + "/export-audio");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json_body()["detail"], "The story is too long to export as a WAV file");

  ASSERT_EQ(put("/stories/" + id + "/items/" + item + "/move", {{"start_time_ms", 100}, {"track", 0}}).status, 200);
  EXPECT_EQ(get("/stories/" + id + "/export-audio").status, 200) << "the server lives on";
}

TEST_F(StoriesApi, DeletingAGenerationRemovesItsClips) {
  const std::string id = create_story();
  const std::string other = create_story("Other");
  const std::string g1 = import_generation(tone(300, 0.3, 0.5));
  const std::string g2 = import_generation(tone(300, 0.3, 0.5));
  // g1 has two clips in the first story; g2 has one there and one in the other story.
  add_item(id, g1);
  add_item(id, g1);
  add_item(id, g2);
  add_item(other, g2);
  const auto users_of = [&](const std::string& gen) {
    std::vector<std::string> names;
    // Listing stories with generation_id gives the stories that hold a clip of that generation.
    for (const auto& s : get("/stories?generation_id=" + gen).json_body()) names.push_back(s["name"]);
    return names;
  };
  // Before the delete the interface names the stories that would lose clips, each once.
  EXPECT_EQ(users_of(g1), std::vector<std::string>{"Chapter 1"});
  EXPECT_EQ(users_of(g2).size(), 2u);
  EXPECT_TRUE(users_of("no-such-generation").empty());
  const std::string touched_before = story(id)["updated_at"];
  // The pause leaves time for the delete's updated_at to differ from the one read here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_EQ(del("/history/" + g1).status, 200);
  const json after = story(id);
  ASSERT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["items"][0]["generation_id"], g2);
  EXPECT_NE(after["updated_at"], touched_before) << "a story that lost clips counts as changed";
  EXPECT_TRUE(users_of(g1).empty());
  // The story still exports with the one clip left.
  EXPECT_EQ(get("/stories/" + id + "/export-audio").status, 200);
}

// A clip lands where the request places it, checked as a move checks it; without a place, after the last clip.
TEST_F(StoriesApi, AClipIsAddedWhereTheRequestPlacesIt) {
  const std::string id = create_story();
  const std::string gen = import_generation(tone(300, 0.3, 1.0));
  // The cases run in order and each successful add becomes the story's latest clip, so "after the
  // last clip" moves with them.
  add_item(id, gen);  // 0 to 1000 ms
  struct Case {
    const char* name;
    json fields;
    int status;
    int64_t start, track;
  };
  const std::vector<Case> cases = {
      {"placed", {{"start_time_ms", 2500}, {"track", 2}}, 200, 2500, 2},
      {"at the start of another track", {{"start_time_ms", 0}, {"track", -1}}, 200, 0, -1},
      {"start only", {{"start_time_ms", 4000}}, 200, 4000, 0},
      {"track only: after the last clip", {{"track", 3}}, 200, 5000, 3},
      {"nulls: after the last clip", {{"start_time_ms", nullptr}, {"track", nullptr}}, 200, 6000, 0},
      {"negative start", {{"start_time_ms", -1}}, 422, 0, 0},
      {"start beyond the timeline", {{"start_time_ms", 9007199254740992}}, 422, 0, 0},
      {"fractional start", {{"start_time_ms", 1.5}}, 422, 0, 0},
      {"text track", {{"track", "2"}}, 422, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.fields;
    body["generation_id"] = gen;
    // The count before each add shows that a refused clip leaves the story as it was.
    const size_t before = story(id)["items"].size();
    Reply r = post("/stories/" + id + "/items", body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(story(id)["items"].size(), before) << "a refused clip is not added";
      continue;
    }
    EXPECT_EQ(r.json_body()["start_time_ms"], c.start);
    EXPECT_EQ(r.json_body()["track"], c.track);
    const json stored = items_by_id(id)[r.json_body()["id"].get<std::string>()];
    EXPECT_EQ(stored["start_time_ms"], c.start);
    EXPECT_EQ(stored["track"], c.track);
  }
}

// A story or generation deleted by another writer while a clip of it is being added: the add waits for the write
// lock, finds it gone and answers 404, never the foreign key's 500.
TEST_F(StoriesApi, AClipOfAStoryOrGenerationDeletedMeanwhileIsNotFound) {
  struct Case {
    const char* name;
    const char* table;
    bool story;
  };
  for (const Case& c : {Case{"story", "stories", true}, Case{"generation", "generations", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = create_story();
    const std::string gen = import_generation(tone(300, 0.3, 0.5));
    // A second connection to the same database file holds the write lock while the add runs, so
    // the delete can land between the add's checks and its insert.
    OtherConnection holder(data_dir() / "quillmar.db", 5000);
    // Foreign keys are enforced on this connection while it deletes the row.
    ASSERT_EQ(holder.exec("PRAGMA foreign_keys = ON"), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the add's write has to wait until COMMIT.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    auto added = std::async(std::launch::async, [&] {
      return post("/stories/" + id + "/items", {{"generation_id", gen}});
    });
    // The add has read what it checks (readers are not held up) and waits for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(holder.exec(std::string("DELETE FROM ") + c.table + " WHERE id = '" + (c.story ? id : gen) + "'"),
              SQLITE_OK);
    ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
    const Reply r = added.get();
    EXPECT_EQ(r.status, 404) << r.body;
    // The reply names what was missing: "Story" or "Generation".
    EXPECT_NE(r.body.find(c.story ? "Story" : "Generation"), std::string::npos) << r.body;
    // In the generation case the story still exists and has to have no clip; in the story case the
    // story itself is gone.
    if (!c.story) {
      EXPECT_TRUE(story(id)["items"].empty());
    }
  }
}

}  // namespace
}  // namespace qmtest
