// A story clip always keeps some length: whatever changes which take it plays (its own take, the generation's
// default, a take added or deleted), its trims are brought within that take. The routes tried are those of the
// route table that name a generation, a take or a clip, each with every take and clip of a generation whose takes
// differ in length.
#include <cmath>

#include "archive.h"
#include "clip_fixture.h"

namespace qmtest {
namespace {

constexpr int kLongMs = 5000, kShortMs = 1000, kTrimMs = 2000;

// A generation with a 5 s take (the default) and a 1 s one, as an archive brings takes of different lengths.
std::string two_length_archive() {
  json manifest = {{"format", "quillmar-generation"},
                   {"version", 1},
                   {"generation", {{"text", "Two takes"}, {"profile_name", "Reader"}, {"engine", "qwen"}}},
                   {"versions",
                    {{{"id", "long"}, {"file", "audio/1.wav"}, {"label", "Long"}, {"is_default", true}},
                     {{"id", "short"}, {"file", "audio/2.wav"}, {"label", "Short"}, {"is_default", false}}}}};
  return qm::write_zip({{"generation.json", manifest.dump()},
                        {"audio/1.wav", qm::encode_wav16(tone(220, 0.3, kLongMs / 1000.0, 8000))},
                        {"audio/2.wav", qm::encode_wav16(tone(220, 0.3, kShortMs / 1000.0, 8000))}});
}

// What a clip plays for how long: its audible length must stay above zero.
int64_t audible_ms(const json& item) {
  return std::llround(item["duration"].get<double>() * 1000) - item["trim_start_ms"].get<int64_t>() -
         item["trim_end_ms"].get<int64_t>();
}

class ClipLengths : public AudioServerTest {
 protected:
  struct Story {
    std::string id, generation;
    std::map<std::string, std::string> takes;  // label → id
    std::map<std::string, std::string> clips;  // "on the default" / "on the long take" → id
  };

  json ok(const Reply& r, const std::string& what) {
    if (r.status != 200) throw std::runtime_error(what + " answered " + std::to_string(r.status) + ": " + r.body);
    return r.json_body();
  }

  // A story with two clips of the generation, both trimmed 2 s at each end of the 5 s take: one plays the default
  // take, one the long take by name.
  Story make_story() {
    Story s;
    json g = ok(post_form("/history/import", {{"file", two_length_archive(), "two.zip", "application/zip"}}),
                "the import")["generation"];
    s.generation = g["id"].get<std::string>();
    for (const auto& v : g["versions"]) s.takes[v["label"].get<std::string>()] = v["id"].get<std::string>();
    s.id = ok(post("/stories", {{"name", "Lengths"}}), "a story")["id"].get<std::string>();
    for (const char* clip : {"on the default", "on the long take"}) {
      const std::string item =
          ok(post("/stories/" + s.id + "/items", {{"generation_id", s.generation}}), "a clip")["id"].get<std::string>();
      s.clips[clip] = item;
      ok(put("/stories/" + s.id + "/items/" + item + "/trim", {{"trim_start_ms", kTrimMs}, {"trim_end_ms", kTrimMs}}),
         "a trim");
    }
    ok(put("/stories/" + s.id + "/items/" + s.clips["on the long take"] + "/version",
           {{"version_id", s.takes["Long"]}}),
       "the long take");
    return s;
  }

  std::map<std::string, json> items(const Story& s) {
    std::map<std::string, json> out;
    Reply r = get("/stories/" + s.id);
    if (r.status != 200) return out;
    const json story = r.json_body();
    for (const auto& item : story["items"]) out[item["id"].get<std::string>()] = item;
    return out;
  }

  Reply send(const std::string& method, const std::string& path, const std::optional<json>& body) {
    if (method == "POST") return body ? post(path, *body) : post(path);
    if (method == "PUT") return put(path, body.value_or(json::object()));
    if (method == "DELETE") return del(path);
    return patch(path, body.value_or(json::object()));
  }
};

json gain_down() { return json::array({{{"type", "gain"}, {"enabled", true}, {"params", {{"gain_db", -6}}}}}); }

// The bodies of the routes that take one; "$take" stands for each take of the generation in turn.
std::optional<json> body_for(const std::string& route) {
  static const std::map<std::string, json> bodies = {
      {"PUT /stories/{story_id}/items/{item_id}/version", {{"version_id", "$take"}}},
      {"PUT /stories/{story_id}/items/{item_id}/move", {{"start_time_ms", 100}, {"track", 1}}},
      {"PUT /stories/{story_id}/items/{item_id}/trim", {{"trim_start_ms", 100}, {"trim_end_ms", 100}}},
      {"PUT /stories/{story_id}/items/{item_id}/volume", {{"volume", 0.5}}},
      {"POST /stories/{story_id}/items/{item_id}/split", {{"split_time_ms", 500}}},
      {"POST /effects/preview/{generation_id}", {{"effects_chain", gain_down()}}},
      {"POST /generations/{generation_id}/versions/apply-effects",
       {{"effects_chain", gain_down()}, {"source_version_id", "$take"}}},
  };
  auto it = bodies.find(route);
  if (it == bodies.end()) return std::nullopt;
  return it->second;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

TEST_F(ClipLengths, EveryRouteThatChangesWhichTakeAClipPlaysLeavesItSomeLength) {
  const json table = ok(get("/docs/routes.json"), "the route table")["routes"];
  size_t routes = 0, cases = 0, changed_take = 0;
  for (const auto& route : table) {
    const std::string method = route["method"], path = route["path"];
    if (method == "GET") continue;
    if (path.find("{generation_id}") == std::string::npos && path.find("{version_id}") == std::string::npos &&
        path.find("{item_id}") == std::string::npos)
      continue;
    ++routes;
    const std::string name = method + " " + path;
    std::optional<json> body;
    if (!route["body"].get<std::string>().empty()) {
      body = body_for(name);
      if (!body) {
        ADD_FAILURE() << name << " changes a generation, a take or a clip and takes a body: give it one here";
        continue;
      }
    }
    const bool per_take = path.find("{version_id}") != std::string::npos || (body && body->dump().find("$take") != std::string::npos);
    const bool per_clip = path.find("{item_id}") != std::string::npos;
    for (const std::string& take : per_take ? std::vector<std::string>{"Long", "Short"} : std::vector<std::string>{""}) {
      for (const std::string& clip :
           per_clip ? std::vector<std::string>{"on the default", "on the long take"} : std::vector<std::string>{""}) {
        SCOPED_TRACE(name + (take.empty() ? "" : ", take " + take) + (clip.empty() ? "" : ", clip " + clip));
        Story s = make_story();
        const auto before = items(s);
        std::string url = replaced(replaced(path, "{story_id}", s.id), "{generation_id}", s.generation);
        if (!take.empty()) url = replaced(url, "{version_id}", s.takes[take]);
        if (!clip.empty()) url = replaced(url, "{item_id}", s.clips[clip]);
        std::optional<json> sent;
        if (body) sent = json::parse(replaced(body->dump(), "$take", take.empty() ? "" : s.takes[take]));
        const Reply r = send(method, url, sent);
        ++cases;
        EXPECT_LT(r.status, 500) << r.body;
        for (const auto& [id, item] : items(s)) {
          EXPECT_GT(audible_ms(item), 0) << "answered " << r.status << ", clip " << id << ": " << item.dump();
          if (before.count(id) && before.at(id)["duration"] != item["duration"]) ++changed_take;
        }
      }
    }
  }
  std::cout << "[ routes   ] " << routes << " routes naming a generation, take or clip; " << cases << " cases; "
            << changed_take << " clips changed take" << std::endl;
  EXPECT_GE(routes, 10u);
  // Not a table of routes that change nothing: the clip's own take, the default and a deleted take each did.
  EXPECT_GE(changed_take, 3u);
}

// Only a clip whose trims no longer fit is changed, and it then plays its new take whole; the others keep theirs.
TEST_F(ClipLengths, OnlyTrimsThatNoLongerFitAreCleared) {
  Story s = make_story();
  ok(put("/generations/" + s.generation + "/versions/" + s.takes["Short"] + "/set-default", json::object()),
     "the short take as the default");
  auto after = items(s);
  const json& on_default = after[s.clips["on the default"]];
  EXPECT_EQ(on_default["duration"], kShortMs / 1000.0);
  EXPECT_EQ(on_default["trim_start_ms"], 0);
  EXPECT_EQ(on_default["trim_end_ms"], 0);
  const json& on_long = after[s.clips["on the long take"]];
  EXPECT_EQ(on_long["duration"], kLongMs / 1000.0);
  EXPECT_EQ(on_long["trim_start_ms"], kTrimMs) << "its take did not change";
  EXPECT_EQ(on_long["trim_end_ms"], kTrimMs);

  // Trims that still fit the new take stay: 200 + 300 ms of the long take, then the short one.
  ok(put("/stories/" + s.id + "/items/" + s.clips["on the long take"] + "/trim",
         {{"trim_start_ms", 200}, {"trim_end_ms", 300}}),
     "a short trim");
  ok(put("/stories/" + s.id + "/items/" + s.clips["on the long take"] + "/version", {{"version_id", s.takes["Short"]}}),
     "the short take");
  const json fitted = items(s)[s.clips["on the long take"]];
  EXPECT_EQ(fitted["trim_start_ms"], 200);
  EXPECT_EQ(fitted["trim_end_ms"], 300);

  // The export plays every clip: two of one second (the default's clip whole, the other 500 ms).
  const qm::AudioBuffer mix = decode(get("/stories/" + s.id + "/export-audio"));
  EXPECT_GT(rms_of(mix), 0.05);
}

}  // namespace
}  // namespace qmtest
