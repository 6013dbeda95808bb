// Every write route of the server, each with what it needs made first, for tests that send each one under a fault
// (a full disk, a database locked by another program) and check how it is answered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace qmtest {

using namespace std::chrono_literals;

// Writes through one client, and the things a write route needs to exist first.
class Writes {
 public:
  // Each request calls `connect` anew, so every send and form upload goes through a fresh client;
  // the only state kept between calls is the counter of unnamed profiles.
  explicit Writes(std::function<httplib::Client()> connect) : connect_(std::move(connect)) {}

  // Any method other than POST, PUT or DELETE is sent as GET. The body is sent as JSON text only
  // for POST and PUT; DELETE and GET ignore it.
  Reply send(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto c = connect_();
    if (method == "POST") return to_reply(c.Post(path, body.dump(), "application/json"));
    if (method == "PUT") return to_reply(c.Put(path, body.dump(), "application/json"));
    if (method == "DELETE") return to_reply(c.Delete(path));
    return to_reply(c.Get(path));
  }
  // A multipart POST through a fresh client; the server's answer is returned as it is, without any
  // status check.
  Reply form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    auto c = connect_();
    return to_reply(c.Post(path, items));
  }
  // The request as a thing to send later (under the fault).
  std::function<Reply()> later(std::string method, std::string path, json body = json::object()) {
    // The closure holds `this`, so this Writes must outlive the returned function. Method, path
    // and body are moved in, so the request is fixed when it is prepared, before the fault, and
    // every call resends the same one.
    return [this, method = std::move(method), path = std::move(path), body = std::move(body)] {
      return send(method, path, body);
    };
  }
  std::function<Reply()> later_form(std::string path, httplib::MultipartFormDataItems items) {
    // As `later`, but the form items are kept in the closure and posted as multipart on each call.
    return [this, path = std::move(path), items = std::move(items)] { return form(path, items); };
  }

  // Any status other than 200 throws, with the status and body in the message. `prepared` catches
  // it and records a test failure, so a step that a route needs and that fails stops that route's
  // case, not the whole run.
  json ok(const Reply& r, const std::string& what) {
    if (r.status != 200) throw std::runtime_error(what + " answered " + std::to_string(r.status) + ": " + r.body);
    return r.json_body();
  }
  // Without a name, one of its own: a name is one voice.
  std::string profile(const std::string& name = {}) {
    // The counter is bumped before use, so unnamed profiles are "Voice 1", "Voice 2" and so on for
    // this Writes. No two of them share a name. A given name is used as it is.
    const std::string named = name.empty() ? "Voice " + std::to_string(++voices_) : name;
    // The reply's "id" is converted to std::string; nlohmann throws if it is missing or not a
    // string, which `prepared` also reports.
    return ok(send("POST", "/profiles", {{"name", named}, {"language", "en"}}), "a profile")["id"];
  }
  std::string sample(const std::string& profile_id) {
    // A 2-second tone with reference text. The text part has an empty filename and content type,
    // so it is sent as a plain field.
    return ok(form("/profiles/" + profile_id + "/samples",
                   {{"file", tone_wav(2.0), "s.wav", "audio/wav"}, {"reference_text", "Hello there", "", ""}}),
              "a sample")["id"];
  }
  // A completed generation made from an imported file (one take).
  json imported() {
    // Returns the whole reply body, not just its id, so callers index ["id"] themselves.
    return ok(form("/generate/import", {{"file", tone_wav(1.0), "take.wav", "audio/wav"}}), "an import");
  }
  // A generation spoken and waited for, to its end: "completed", or "failed" when it is cancelled at once.
  std::string spoken(bool cancelled) {
    // A fresh profile for each spoken generation.
    const std::string voice = profile();
    // The cancelled case sends 4001 characters (4000 'a' and a period), the other one short
    // sentence.
    const std::string text = cancelled ? std::string(4000, 'a') + "." : "Hello there.";
    std::string id = ok(send("POST", "/generate", {{"profile_id", voice}, {"text", text}}), "a generation")["id"];
    // The cancel's own reply is not checked; only the status polled below decides.
    if (cancelled) send("POST", "/generate/" + id + "/cancel");
    // Polls every 100 ms for at most 120 s, about 1200 polls. Any other status, including the
    // terminal one not asked for, keeps it polling until the time runs out.
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      // A reply without "status" reads as "", which matches neither end and keeps polling.
      const std::string status = send("GET", "/history/" + id).json_body().value("status", "");
      if (status == (cancelled ? "failed" : "completed")) return id;
      std::this_thread::sleep_for(100ms);
    }
    // Reported by `prepared` as a failure of the route that needed this generation.
    throw std::runtime_error("the generation did not end");
  }
  std::string story() { return ok(send("POST", "/stories", {{"name", "Chapter"}}), "a story")["id"]; }
  // A story with one clip: {story id, clip id, generation id}.
  std::array<std::string, 3> clip() {
    // A new story and a new imported take each call, so every clip case gets its own.
    const std::string s = story();
    const std::string g = imported()["id"];
    const std::string item = ok(send("POST", "/stories/" + s + "/items", {{"generation_id", g}}), "a clip")["id"];
    // The order is {story, clip, generation}; callers unpack it with structured bindings in that
    // order.
    return {s, item, g};
  }
  std::string channel() {
    // A channel with an empty device list.
    return ok(send("POST", "/channels", {{"name", "Speakers"}, {"device_ids", json::array()}}), "a channel")["id"];
  }
  std::string preset() {
    // The preset's chain is the single gain step of `gain_down`.
    return ok(send("POST", "/effects/presets", {{"name", "Quiet"}, {"effects_chain", gain_down()}}), "a preset")["id"];
  }
  std::string capture() {
    // A capture from an uploaded 1-second tone, with "file" given as its source.
    return ok(form("/captures", {{"file", tone_wav(1.0), "take.wav", "audio/wav"}, {"source", "file", "", ""}}),
              "a capture")["id"];
  }
  static json gain_down() {
    // A one-element chain: an enabled gain effect at -20 dB.
    return json::array({{{"type", "gain"}, {"enabled", true}, {"params", {{"gain_db", -20}}}}});
  }

 private:
  std::function<httplib::Client()> connect_;
  // Counts unnamed profiles for `profile`; it starts at 0, so the first name is "Voice 1".
  int voices_ = 0;
};

// The bytes of png_bytes() followed by zero bytes up to `bytes`, or cut down to `bytes` if they
// are longer. For example, image(64 << 10) is 65,536 bytes.
inline std::string image(std::size_t bytes) {
  std::string png = png_bytes();
  png.resize(bytes, '\0');
  return png;
}

// A write route: `prepare` makes what it needs (before the fault) and answers the request, to be sent under it.
struct RouteCase {
  const char* name;
  // Runs before the fault. It may send requests of its own and may throw, and it returns the one
  // request to send under the fault.
  std::function<std::function<Reply()>(Writes&)> prepare;
  // On a full disk, the room left: enough for the upload to arrive, too little for what the route then writes.
  std::uintmax_t room = 0;
};

// What `route` sends, made ready; none (the test failed) when what it needs could not be made.
inline std::function<Reply()> prepared(const RouteCase& route, Writes& w) {
  try {
    // An exception from any preparing step becomes a gtest failure, and an empty std::function
    // comes back. Callers must test it before calling, because calling an empty std::function
    // throws std::bad_function_call.
    return route.prepare(w);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "preparing: " << e.what();
    return {};
  }
}

// The routes in groups, each group on a server of its own (side by side under ctest).
struct RouteGroup {
  const char* name;
  std::vector<RouteCase> routes;
};

// gtest finds this overload by argument lookup and prints a parameterized case's group by its
// name, not by its raw bytes.
inline void PrintTo(const RouteGroup& group, std::ostream* out) { *out << group.name; }

inline std::vector<RouteGroup> route_groups() {
  using W = Writes;
  // Builds a fresh list on each call. The lambdas capture nothing, so a list can be prepared
  // against any Writes.
  return {
      {"Profiles",
       {
      {"CreateProfile", [](W& w) { return w.later("POST", "/profiles", {{"name", "Refused"}}); }},
      {"UpdateProfile", [](W& w) { return w.later("PUT", "/profiles/" + w.profile(), {{"name", "Renamed"}}); }},
      {"DeleteProfile", [](W& w) { return w.later("DELETE", "/profiles/" + w.profile()); }},
      {"ImportProfile",
       [](W& w) {
         // A profile with one sample is exported. The original is then deleted, and the archive
         // bytes kept in c.body are what the import posts. The replies of the export and the
         // delete are not checked.
         const std::string p = w.profile("Exported");
         w.sample(p);
         auto c = w.send("GET", "/profiles/" + p + "/export");
         w.send("DELETE", "/profiles/" + p);
         return w.later_form("/profiles/import", {{"file", c.body, "voice.zip", "application/zip"}});
       }},
      {"ProfileEffects",
       [](W& w) { return w.later("PUT", "/profiles/" + w.profile() + "/effects", {{"effects_chain", W::gain_down()}}); }},
      {"AddSample",
       [](W& w) {
         return w.later_form("/profiles/" + w.profile() + "/samples",
                             {{"file", tone_wav(2.0), "s.wav", "audio/wav"}, {"reference_text", "Hi", "", ""}});
       }},
      {"AddSampleWithRoomForTheUploadOnly",
       [](W& w) {
         // A 30-second tone; the case allows 1200 << 10 = 1,228,800 bytes of room on the full
         // disk.
         return w.later_form("/profiles/" + w.profile() + "/samples",
                             {{"file", tone_wav(30.0), "s.wav", "audio/wav"}, {"reference_text", "Hi", "", ""}});
       },
       1200 << 10},
      {"EditSample",
       [](W& w) { return w.later("PUT", "/profiles/samples/" + w.sample(w.profile()), {{"reference_text", "Changed"}}); }},
      {"DeleteSample", [](W& w) { return w.later("DELETE", "/profiles/samples/" + w.sample(w.profile())); }},
      {"UploadAvatar",
       [](W& w) {
         // A 64 KiB image with no room limit set.
         return w.later_form("/profiles/" + w.profile() + "/avatar", {{"file", image(64 << 10), "a.png", "image/png"}});
       }},
      {"UploadAvatarWithRoomForTheUploadOnly",
       [](W& w) {
         // A 3 MiB (3,145,728-byte) image with 4 << 20 = 4,194,304 bytes of room.
         return w.later_form("/profiles/" + w.profile() + "/avatar", {{"file", image(3 << 20), "a.png", "image/png"}});
       },
       4 << 20},
      {"RemoveAvatar",
       [](W& w) {
         const std::string p = w.profile();
         // An avatar is uploaded and checked first, so that the DELETE under the fault has one to
         // remove.
         w.ok(w.form("/profiles/" + p + "/avatar", {{"file", image(1000), "a.png", "image/png"}}), "an avatar");
         return w.later("DELETE", "/profiles/" + p + "/avatar");
       }},
      {"ProfileChannels",
       [](W& w) {
         // The new channel's id goes in as a one-element list.
         return w.later("PUT", "/profiles/" + w.profile() + "/channels", {{"channel_ids", {w.channel()}}});
       }},
       }},
      {"ChannelsSettingsAndAgents",
       {
      {"CreateChannel", [](W& w) { return w.later("POST", "/channels", {{"name", "Phones"}, {"device_ids", json::array()}}); }},
      {"UpdateChannel", [](W& w) { return w.later("PUT", "/channels/" + w.channel(), {{"name", "Renamed"}}); }},
      {"DeleteChannel", [](W& w) { return w.later("DELETE", "/channels/" + w.channel()); }},
      {"ChannelVoices",
       [](W& w) { return w.later("PUT", "/channels/" + w.channel() + "/voices", {{"profile_ids", {w.profile()}}}); }},
      {"CaptureSettings", [](W& w) { return w.later("PUT", "/settings/captures", {{"language", "en"}}); }},
      {"GenerationSettings", [](W& w) { return w.later("PUT", "/settings/generation", {{"max_chunk_chars", 300}}); }},
      {"BindAgent",
       [](W& w) {
         // Binds client "agent" with a null profile id.
         return w.later("PUT", "/mcp/bindings", {{"client_id", "agent"}, {"label", "Agent"}, {"profile_id", nullptr}});
       }},
      {"UnbindAgent",
       [](W& w) {
         // The same binding as in BindAgent is made first and checked, so that the DELETE below
         // finds client "agent".
         w.ok(w.send("PUT", "/mcp/bindings", {{"client_id", "agent"}, {"label", "Agent"}, {"profile_id", nullptr}}),
              "a binding");
         return w.later("DELETE", "/mcp/bindings/agent");
       }},
       }},
      {"GenerationsAndTakes",
       {
      {"Generate", [](W& w) { return w.later("POST", "/generate", {{"profile_id", w.profile()}, {"text", "Hi."}}); }},
      {"Speak", [](W& w) { return w.later("POST", "/speak", {{"profile_id", w.profile()}, {"text", "Hi."}}); }},
      {"ImportAudio",
       [](W& w) { return w.later_form("/generate/import", {{"file", tone_wav(1.0), "t.wav", "audio/wav"}}); }},
      {"ImportGeneration",
       [](W& w) {
         // The export of a fresh imported take. Its archive body is posted to the import under the
         // fault, and the export reply is not checked.
         auto c = w.send("GET", "/history/" + w.imported()["id"].get<std::string>() + "/export");
         return w.later_form("/history/import", {{"file", c.body, "take.zip", "application/zip"}});
       }},
      {"Retry", [](W& w) { return w.later("POST", "/generate/" + w.spoken(true) + "/retry"); }},
      {"Regenerate", [](W& w) { return w.later("POST", "/generate/" + w.spoken(false) + "/regenerate"); }},
      {"DeleteFailedGenerations",
       [](W& w) {
         // A generation left "failed" by a cancel exists before the DELETE of failed history runs.
         w.spoken(true);
         return w.later("DELETE", "/history/failed");
       }},
      {"DeleteGeneration", [](W& w) { return w.later("DELETE", "/history/" + w.imported()["id"].get<std::string>()); }},
      {"Favourite",
       [](W& w) { return w.later("POST", "/history/" + w.imported()["id"].get<std::string>() + "/favorite"); }},
      {"ApplyEffects",
       [](W& w) {
         return w.later("POST", "/generations/" + w.imported()["id"].get<std::string>() + "/versions/apply-effects",
                        {{"effects_chain", W::gain_down()}});
       }},
      {"SetDefaultTake",
       [](W& w) {
         const std::string g = w.imported()["id"];
         // The second take is made with set_as_default false, so the request under the fault names
         // a take that is not yet the default.
         const std::string v = w.ok(w.send("POST", "/generations/" + g + "/versions/apply-effects",
                                           {{"effects_chain", W::gain_down()}, {"set_as_default", false}}),
                                    "a take")["id"];
         return w.later("PUT", "/generations/" + g + "/versions/" + v + "/set-default");
       }},
      {"DeleteTake",
       [](W& w) {
         const std::string g = w.imported()["id"];
         // Here the take is made without set_as_default, and the DELETE under the fault removes it
         // by id.
         const std::string v =
             w.ok(w.send("POST", "/generations/" + g + "/versions/apply-effects", {{"effects_chain", W::gain_down()}}),
                  "a take")["id"];
         return w.later("DELETE", "/generations/" + g + "/versions/" + v);
       }},
       }},
      {"PresetsAndCaptures",
       {
      {"CreatePreset",
       [](W& w) { return w.later("POST", "/effects/presets", {{"name", "Soft"}, {"effects_chain", W::gain_down()}}); }},
      {"UpdatePreset",
       [](W& w) {
         // The update sends both a new name and the same one-step chain.
         return w.later("PUT", "/effects/presets/" + w.preset(), {{"name", "Softer"}, {"effects_chain", W::gain_down()}});
       }},
      {"DeletePreset", [](W& w) { return w.later("DELETE", "/effects/presets/" + w.preset()); }},
      {"Capture",
       [](W& w) {
         // The same kind of upload that `capture` makes before a fault, now sent under it.
         return w.later_form("/captures", {{"file", tone_wav(1.0), "t.wav", "audio/wav"}, {"source", "file", "", ""}});
       }},
      {"DeleteCapture", [](W& w) { return w.later("DELETE", "/captures/" + w.capture()); }},
      // With another model, so that the row changes (the same words written again change no page at all).
      {"Retranscribe",
       [](W& w) { return w.later("POST", "/captures/" + w.capture() + "/retranscribe", {{"stt_model", "base"}}); }},
       }},
      {"Stories",
       {
      {"CreateStory", [](W& w) { return w.later("POST", "/stories", {{"name", "Another"}}); }},
      {"UpdateStory", [](W& w) { return w.later("PUT", "/stories/" + w.story(), {{"name", "Renamed"}}); }},
      {"DeleteStory", [](W& w) { return w.later("DELETE", "/stories/" + w.story()); }},
      {"AddClip",
       [](W& w) {
         // A new story and a new imported take, joined by the request under the fault.
         return w.later("POST", "/stories/" + w.story() + "/items",
                        {{"generation_id", w.imported()["id"].get<std::string>()}});
       }},
      {"ClipTimes",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // Moves the single clip to 2000 ms.
         return w.later("PUT", "/stories/" + s + "/items/times",
                        {{"updates", {{{"item_id", item}, {"start_time_ms", 2000}}}}});
       }},
      {"ReorderClips",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // The reorder names clips by generation id, here the clip's one generation.
         return w.later("PUT", "/stories/" + s + "/items/reorder", {{"generation_ids", {g}}});
       }},
      {"RemoveClip",
       [](W& w) {
         auto [s, item, g] = w.clip();
         return w.later("DELETE", "/stories/" + s + "/items/" + item);
       }},
      {"MoveClip",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // Moves the clip to 500 ms on track 1.
         return w.later("PUT", "/stories/" + s + "/items/" + item + "/move", {{"start_time_ms", 500}, {"track", 1}});
       }},
      {"TrimClip",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // Trims 100 ms from each end of a take made from a 1-second tone.
         return w.later("PUT", "/stories/" + s + "/items/" + item + "/trim", {{"trim_start_ms", 100}, {"trim_end_ms", 100}});
       }},
      {"ClipVolume",
       [](W& w) {
         auto [s, item, g] = w.clip();
         return w.later("PUT", "/stories/" + s + "/items/" + item + "/volume", {{"volume", 0.5}});
       }},
      {"ClipTake",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // A null version id.
         return w.later("PUT", "/stories/" + s + "/items/" + item + "/version", {{"version_id", nullptr}});
       }},
      {"SplitClip",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // Splits at 500 ms, inside a take made from a 1-second tone.
         return w.later("POST", "/stories/" + s + "/items/" + item + "/split", {{"split_time_ms", 500}});
       }},
      {"DuplicateClip",
       [](W& w) {
         auto [s, item, g] = w.clip();
         // No body: the duplicate needs only the story and clip ids.
         return w.later("POST", "/stories/" + s + "/items/" + item + "/duplicate");
       }},
       }},
  };
}

}  // namespace qmtest
