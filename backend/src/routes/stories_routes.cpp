// Stories: named multi-track arrangements of generations, their clips, and the mixed-down audio export.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>

#include "core_store.h"
#include "held_file.h"
#include "named_fields.h"
#include "routes.h"
#include "stories_store.h"
#include "story_timeline.h"
#include "upload_form.h"
#include "wire_server.h"

namespace qm {

namespace {

// A clip together with the generation it plays, as read from storage.
struct Clip {
  TimelineClip timeline;
  json generation;  // Generation record with its versions
  std::string created_at;
};

const json* played_version(const json& generation, const std::optional<std::string>& version_id) {
  return played_take(generation["versions"], version_id);
}

int64_t clip_duration_ms(const json& generation, const std::optional<std::string>& version_id) {
  return played_take_ms(generation["versions"], version_id, generation["duration"]);
}

// `generations` holds the records already read for other clips of the same story: split and duplicated clips share
// their generation, whose takes can run into thousands.
Clip joined_clip(ServerContext& ctx, const StoredClip& stored, std::map<std::string, json>* generations = nullptr) {
  Clip c;
  const std::string& generation_id = stored.timeline.generation_id;
  if (generations) {
    auto it = generations->find(generation_id);
    if (it == generations->end()) it = generations->emplace(generation_id, require_generation(ctx, generation_id)).first;
    c.generation = it->second;
  } else {
    c.generation = require_generation(ctx, generation_id);
  }
  c.timeline = stored.timeline;
  c.timeline.duration_ms = clip_duration_ms(c.generation, c.timeline.version_id);
  c.created_at = stored.created_at;
  return c;
}

// What the track editor reads of each take. Every clip of a generation carries its takes, so the full version
// records (sources, durations, dates) multiplied an answer by clips times takes.
json item_versions(const json& generation) {
  json out = json::array();
  for (const auto& v : generation["versions"])
    out.push_back({{"id", v["id"]}, {"label", v["label"]}, {"is_default", v["is_default"]},
                   {"effects_chain", v["effects_chain"]}});
  return out;
}

json item_record(const std::string& story_id, const Clip& c) {
  const TimelineClip& t = c.timeline;
  const json& g = c.generation;
  return {{"id", t.id},
          {"story_id", story_id},
          {"generation_id", t.generation_id},
          {"version_id", t.version_id ? json(*t.version_id) : json(nullptr)},
          {"start_time_ms", t.start_time_ms},
          {"track", t.track},
          {"trim_start_ms", t.trim_start_ms},
          {"trim_end_ms", t.trim_end_ms},
          {"volume", t.volume},
          {"duration", static_cast<double>(t.duration_ms) / 1000.0},
          {"profile_id", g["profile_id"]},
          {"profile_name", g["profile_name"]},
          {"language", g["language"]},
          {"text", g["text"]},
          {"engine", g["engine"]},
          {"status", g["status"]},
          {"versions", item_versions(g)},
          {"created_at", c.created_at}};
}

std::vector<Clip> load_clips(ServerContext& ctx, const std::string& story_id) {
  std::vector<Clip> out;
  std::map<std::string, json> generations;
  for (const auto& stored : story_clips(ctx.db, story_id)) out.push_back(joined_clip(ctx, stored, &generations));
  return out;
}

json require_story(ServerContext& ctx, const std::string& id) {
  auto story = find_story(ctx.db, id);
  if (!story) not_found("Story");
  return *story;
}

json story_record(ServerContext& ctx, json story, bool with_items) {
  const std::string id = story["id"];
  if (with_items) {
    json items = json::array();
    for (const auto& c : load_clips(ctx, id)) items.push_back(item_record(id, c));
    story["item_count"] = items.size();
    story["items"] = std::move(items);
  } else {
    story["item_count"] = story_clip_count(ctx.db, id);
  }
  return story;
}

json story_detail(ServerContext& ctx, const std::string& id) { return story_record(ctx, require_story(ctx, id), true); }

Clip require_clip(ServerContext& ctx, const std::string& story_id, const std::string& item_id) {
  auto stored = find_story_clip(ctx.db, story_id, item_id);
  if (!stored) not_found("Story item");
  return joined_clip(ctx, *stored);
}

json item_answer(ServerContext& ctx, const std::string& story_id, const std::string& item_id) {
  return item_record(story_id, require_clip(ctx, story_id, item_id));
}

// A start time or trim in milliseconds: from 0 to the end of the timeline.
long long require_timeline_ms(const json& body, const std::string& field) {
  long long v = require_int(body, field);
  if (v < 0) fail(422, "Field '" + field + "' must not be negative");
  if (v > kMaxTimelineMs) fail(422, "Field '" + field + "' must be at most " + std::to_string(kMaxTimelineMs));
  return v;
}

// The largest export: a 16-bit WAV file describes at most 4 GiB of samples in its 32-bit size fields.
constexpr uint64_t kMaxExportSamples = (0xFFFFFFFFull - 36) / 2;

// Exports mixing at once: each holds a worker meanwhile (see HeldWorkers), and a processor.
constexpr int kMaxRunningExports = 4;

// Frames of the mix made and written at a time: with the block of each clip read into it, what an export holds
// whatever the story's length.
constexpr size_t kExportBlockFrames = 65536;

// What a clip's take is called in the errors of the export.
std::string clip_text(const Clip& c) { return c.generation["text"].get<std::string>(); }

// Runs one step of reading a clip's audio, answering what the audio's faults mean to the user.
template <typename Step>
auto reading_clip(const Clip& c, Step&& step) {
  try {
    return step();
  } catch (const AudioLimitError& e) {
    // Audio stored before uploads were bounded may have a rate that would take minutes to convert; the reader
    // refuses it.
    fail(400, "The audio of the clip \"" + clip_text(c) + "\" cannot be used: " + e.what());
  } catch (const AudioError&) {
    fail(400, "The audio of the clip \"" + clip_text(c) + "\" cannot be read");
  }
}

// The export, written to `fd` as a 16-bit WAV file: every clip's take, converted to the highest rate among them,
// mixed at its place on the timeline. Mixed and written a block at a time, each take read as the mix reaches it:
// a story of hours costs no more memory than one of seconds.
void write_story_mix(ServerContext& ctx, const std::vector<Clip>& clips, int fd) {
  std::vector<fs::path> files;
  std::vector<MixInput> inputs;
  std::vector<std::pair<size_t, int>> lengths;  // each take's frames and rate, as its file's header tells them
  int rate = 0;
  for (const auto& c : clips) {
    std::optional<fs::path> file;
    const json* v = played_version(c.generation, c.timeline.version_id);
    if (v) file = version_audio(ctx, (*v)["id"].get<std::string>());
    if (!file) fail(400, "The clip of \"" + clip_text(c) + "\" has no audio yet");
    reading_clip(c, [&] {
      const AudioFileReader audio(*file);
      lengths.emplace_back(audio.frames(), audio.sample_rate());
      const TimelineClip& t = c.timeline;
      inputs.push_back({0, audio.channels(), t.start_time_ms, t.trim_start_ms, t.trim_end_ms, t.volume});
    });
    files.push_back(*file);
    rate = std::max(rate, lengths.back().second);
  }
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i].frames = static_cast<int64_t>(resampled_frames(lengths[i].first, lengths[i].second, rate));
  const MixShape shape = mix_shape(inputs, rate);
  // Checked before the mix is begun: a clip moved far along the timeline would otherwise write for hours.
  if (shape.samples() > kMaxExportSamples) fail(400, "The story is too long to export as a WAV file");

  Wav16Writer wav(fd, rate, shape.channels, "the story's export");
  // Open only while the mix passes over their clips.
  std::vector<std::unique_ptr<AudioFileReader>> open(clips.size());
  MixIo io;
  io.read = [&](size_t i, int64_t from, float* out, size_t frames) {
    reading_clip(clips[i], [&] {
      if (!open[i]) {
        open[i] = std::make_unique<AudioFileReader>(files[i]);
        open[i]->seek(rate, static_cast<size_t>(from));
      }
      open[i]->read(out, frames);
    });
  };
  io.done = [&](size_t i) { open[i].reset(); };
  io.write = [&](const float* mix, size_t frames) { wav.write(mix, frames); };
  mix_in_blocks(inputs, rate, kExportBlockFrames, io);
  wav.finish();
}

// ---- story handlers --------------------------------------------------------------------------------------

void get_stories(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json out = json::array();
  // Deleting a generation takes its clips out of these stories; the interface names them before it asks.
  auto stories = req.has_param("generation_id") ? list_stories_using(ctx.db, req.get_param_value("generation_id"))
                                                : list_stories(ctx.db);
  for (auto& story : stories) out.push_back(story_record(ctx, std::move(story), false));
  send_json(res, out);
}

void post_story(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  NamedFields f = read_named_fields(parse_json_body(req));
  send_json(res, story_detail(ctx, insert_story(ctx.db, f.name, f.description)));
}

void get_story(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, story_detail(ctx, path_param(req)));
}

void put_story(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string id = path_param(req);
  NamedFields f = read_named_fields(parse_json_body(req));
  require_story(ctx, id);
  update_story(ctx.db, id, f.name, f.description);
  send_json(res, story_detail(ctx, id));
}

void delete_story_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!delete_story(ctx.db, path_param(req))) not_found("Story");
  send_json(res, {{"message", "Story deleted"}});
}

void export_story_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const json story = require_story(ctx, path_param(req));
  const auto clips = load_clips(ctx, story["id"].get<std::string>());
  if (clips.empty()) fail(400, "Story has no items to export");
  // A place among the workers that may be held for long, while the mix is made; the connection sends the file after.
  const StreamSlot place = ctx.held_workers.try_hold(ctx.running_exports, kMaxRunningExports);
  if (!place) throw held_workers_busy();
  // The mix goes to a file no folder names, sent from there: it goes when the answer is done with it, whichever
  // way the request ends, and a kill leaves nothing behind (or, where the file system cannot make such a file,
  // a name the start's sweep removes).
  const int fd = unnamed_file(ctx.data_dir);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the story's export");
  auto file = std::make_shared<const HeldFile>(fd);
  write_story_mix(ctx, clips, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the story's export");
  res.status = 200;
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "audio/wav",
      [file](size_t at, size_t part, httplib::DataSink& sink) { return write_file_part(sink, file, at, part); });
  std::string name;
  for (char c : story["name"].get<std::string>()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  res.set_header("Content-Disposition", "attachment; filename=\"" + (name.empty() ? "story" : name) + ".wav\"");
}

// ---- clip handlers ---------------------------------------------------------------------------------------

void post_story_item(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string story_id = path_param(req);
  json body = parse_json_body(req);
  const std::string generation_id = require_string(body, "generation_id");
  TimelineClip t;
  t.id = new_id();
  t.generation_id = generation_id;
  // Placed where asked, as a move places it; without a start time, after the story's last clip.
  std::optional<long long> start;
  if (body.contains("start_time_ms") && !body["start_time_ms"].is_null())
    start = require_timeline_ms(body, "start_time_ms");
  if (body.contains("track") && !body["track"].is_null()) t.track = require_int(body, "track");
  // Checked under the write lock: a story or generation deleted after a check made before it would leave the
  // insert to the foreign keys.
  ctx.db.transaction([&] {
    require_story(ctx, story_id);
    require_generation(ctx, generation_id);
    if (start) {
      t.start_time_ms = *start;
    } else {
      std::vector<TimelineClip> timeline;
      for (const auto& c : load_clips(ctx, story_id)) timeline.push_back(c.timeline);
      t.start_time_ms = append_start_ms(timeline);
    }
    insert_story_clip(ctx.db, story_id, t);
    touch_story(ctx.db, story_id);
  });
  send_json(res, item_answer(ctx, story_id, t.id));
}

void put_story_item_times(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string story_id = path_param(req);
  json body = parse_json_body(req);
  auto it = body.find("updates");
  if (it == body.end() || !it->is_array()) fail(422, "Field 'updates' must be a list of {item_id, start_time_ms}");
  require_story(ctx, story_id);
  ctx.db.transaction([&] {
    for (const auto& u : *it) {
      if (!u.is_object()) fail(422, "Each entry of 'updates' must be an object");
      const long long start = require_timeline_ms(u, "start_time_ms");
      std::string item_id;
      if (auto id = opt_string(u, "item_id")) {
        item_id = *id;
      } else {
        const std::string gid = require_string(u, "generation_id");
        auto ids = story_clip_ids_of_generation(ctx.db, story_id, gid);
        if (ids.empty()) not_found("Story item");
        if (ids.size() > 1) fail(422, "Generation " + gid + " has several clips in this story; name the item_id");
        item_id = ids[0];
      }
      if (!set_clip_start(ctx.db, story_id, item_id, start)) not_found("Story item");
    }
    touch_story(ctx.db, story_id);
  });
  send_json(res, story_detail(ctx, story_id));
}

void put_story_items_reorder(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string story_id = path_param(req);
  json body = parse_json_body(req);
  auto it = body.find("generation_ids");
  if (it == body.end() || !it->is_array()) fail(422, "Field 'generation_ids' must be a list of generation ids");
  std::vector<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) fail(422, "Field 'generation_ids' must hold only texts");
    ids.push_back(v.get<std::string>());
  }
  require_story(ctx, story_id);
  ctx.db.transaction([&] {
    std::vector<TimelineClip> timeline;
    for (const auto& c : load_clips(ctx, story_id)) timeline.push_back(c.timeline);
    auto reordered = reorder_clips(timeline, ids);
    if (!reordered) fail(422, "Field 'generation_ids' must list the generation of every clip of the story once");
    for (const auto& t : *reordered) save_clip_timing(ctx.db, t);
    touch_story(ctx.db, story_id);
  });
  send_json(res, story_detail(ctx, story_id));
}

void delete_story_item(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string story_id = path_param(req, 1), item_id = path_param(req, 2);
  require_story(ctx, story_id);
  ctx.db.transaction([&] {
    if (!delete_story_clip(ctx.db, story_id, item_id)) not_found("Story item");
    touch_story(ctx.db, story_id);
  });
  send_json(res, {{"message", "Item removed"}});
}

// Single-clip edits: read the clip, change it, store it; all answer the clip as it is afterwards.
template <typename Edit>
void edit_clip(ServerContext& ctx, const httplib::Request& req, httplib::Response& res, Edit edit) {
  const std::string story_id = path_param(req, 1), item_id = path_param(req, 2);
  json body = parse_json_body(req);
  require_story(ctx, story_id);
  ctx.db.transaction([&] {
    Clip clip = require_clip(ctx, story_id, item_id);
    edit(body, clip);
    save_clip_timing(ctx.db, clip.timeline);
    touch_story(ctx.db, story_id);
  });
  send_json(res, item_answer(ctx, story_id, item_id));
}

void move_story_item(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  edit_clip(ctx, req, res, [](const json& body, Clip& clip) {
    const long long start = require_timeline_ms(body, "start_time_ms");
    const long long track = require_int(body, "track");
    clip.timeline.start_time_ms = start;
    clip.timeline.track = track;
  });
}

void trim_story_item(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  edit_clip(ctx, req, res, [](const json& body, Clip& clip) {
    const long long trim_start = require_timeline_ms(body, "trim_start_ms");
    const long long trim_end = require_timeline_ms(body, "trim_end_ms");
    if (trim_start + trim_end >= clip.timeline.duration_ms)
      fail(422, "The trims must leave part of the clip: together they must be shorter than " +
                    std::to_string(clip.timeline.duration_ms) + " ms");
    clip.timeline.trim_start_ms = trim_start;
    clip.timeline.trim_end_ms = trim_end;
  });
}

void set_story_item_volume(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  edit_clip(ctx, req, res, [](const json& body, Clip& clip) {
    const double volume = require_number(body, "volume");
    require_range("volume", volume, 0.0, 2.0);
    clip.timeline.volume = volume;
  });
}

void set_story_item_version(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  edit_clip(ctx, req, res, [](const json& body, Clip& clip) {
    auto version_id = opt_string(body, "version_id");
    if (!body.contains("version_id")) fail(422, "Field 'version_id' is required (null for the default take)");
    if (version_id) {
      bool found = false;
      for (const auto& v : clip.generation["versions"]) found = found || v["id"] == *version_id;
      if (!found) not_found("Version");
    }
    clip.timeline.version_id = version_id;
  });
}

void split_story_item(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string story_id = path_param(req, 1), item_id = path_param(req, 2);
  json body = parse_json_body(req);
  const long long at = require_int(body, "split_time_ms");
  require_story(ctx, story_id);
  std::string second_id = new_id();
  ctx.db.transaction([&] {
    Clip clip = require_clip(ctx, story_id, item_id);
    auto parts = split_clip(clip.timeline, at);
    if (!parts)
      fail(422, "Field 'split_time_ms' must lie inside the clip (between 0 and " +
                    std::to_string(effective_length_ms(clip.timeline)) + " ms, exclusive)");
    parts->second.id = second_id;
    save_clip_timing(ctx.db, parts->first);
    insert_story_clip(ctx.db, story_id, parts->second);
    touch_story(ctx.db, story_id);
  });
  send_json(res, json::array({item_answer(ctx, story_id, item_id), item_answer(ctx, story_id, second_id)}));
}

void duplicate_story_item(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string story_id = path_param(req, 1), item_id = path_param(req, 2);
  require_story(ctx, story_id);
  std::string copy_id = new_id();
  ctx.db.transaction([&] {
    TimelineClip copy = duplicate_clip(require_clip(ctx, story_id, item_id).timeline);
    copy.id = copy_id;
    insert_story_clip(ctx.db, story_id, copy);
    touch_story(ctx.db, story_id);
  });
  send_json(res, item_answer(ctx, story_id, copy_id));
}

void register_item_routes(ServerContext& ctx) {
  ctx.routes.post(route("/stories/", kSeg, "/items"),
                  RouteDoc{.summary = "Adds a generation to a story as a clip.",
                           .path = {{"story_id", "story id"}},
                           .body = "JSON {generation_id, start_time_ms?, track?}",
                           .answers = {"200 StoryItem", "404 no such story or generation", "422 bad fields"}},
                  with_context(ctx, post_story_item));
  // Literal item routes come before the {itemId} ones (the exact segment match keeps them apart as well).
  ctx.routes.put(route("/stories/", kSeg, "/items/times"),
                 RouteDoc{.summary = "Moves several clips at once.",
                          .path = {{"story_id", "story id"}},
                          .body = "JSON {updates: [{item_id, start_time_ms}]}",
                          .answers = {"200 StoryDetail", "404 no such story or clip", "422 bad fields"}},
                 with_context(ctx, put_story_item_times));
  ctx.routes.put(route("/stories/", kSeg, "/items/reorder"),
                 RouteDoc{.summary = "Lays clips end to end in the given order.",
                          .path = {{"story_id", "story id"}},
                          .body = "JSON {generation_ids: [text]}",
                          .answers = {"200 StoryDetail", "404 no such story", "422 not the story's clips"}},
                 with_context(ctx, put_story_items_reorder));
  ctx.routes.del(route("/stories/", kSeg, "/items/", kSeg),
                 RouteDoc{.summary = "Removes a clip from a story.",
                          .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
                          .answers = {"200 {message}", "404 no such story or clip"}},
                 with_context(ctx, delete_story_item));
  ctx.routes.put(route("/stories/", kSeg, "/items/", kSeg, "/move"),
                 RouteDoc{.summary = "Moves a clip in time and to a track.",
                          .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
                          .body = "JSON {start_time_ms, track}",
                          .answers = {"200 StoryItem", "404 no such story or clip", "422 bad fields"}},
                 with_context(ctx, move_story_item));
  ctx.routes.put(route("/stories/", kSeg, "/items/", kSeg, "/trim"),
                 RouteDoc{.summary = "Trims a clip's start and end.",
                          .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
                          .body = "JSON {trim_start_ms, trim_end_ms}",
                          .answers = {"200 StoryItem", "404 no such story or clip", "422 the trims leave nothing"}},
                 with_context(ctx, trim_story_item));
  ctx.routes.put(route("/stories/", kSeg, "/items/", kSeg, "/volume"),
                 RouteDoc{.summary = "Sets a clip's volume (0 to 2).",
                          .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
                          .body = "JSON {volume}",
                          .answers = {"200 StoryItem", "404 no such story or clip", "422 out of range"}},
                 with_context(ctx, set_story_item_volume));
  ctx.routes.put(route("/stories/", kSeg, "/items/", kSeg, "/version"),
                 RouteDoc{.summary = "Picks the take a clip plays (null for the default).",
                          .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
                          .body = "JSON {version_id: text or null}",
                          .answers = {"200 StoryItem", "404 no such story, clip or take"}},
                 with_context(ctx, set_story_item_version));
  ctx.routes.post(
      route("/stories/", kSeg, "/items/", kSeg, "/split"),
      RouteDoc{.summary = "Splits a clip in two at a time within it.",
               .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
               .body = "JSON {split_time_ms}",
               .answers = {"200 [StoryItem, StoryItem]: the two halves", "404 no such story or clip",
                           "422 not inside the clip"}},
      with_context(ctx, split_story_item));
  ctx.routes.post(route("/stories/", kSeg, "/items/", kSeg, "/duplicate"),
                  RouteDoc{.summary = "Copies a clip to just after itself.",
                           .path = {{"story_id", "story id"}, {"item_id", "story item (clip) id"}},
                           .answers = {"200 StoryItem", "404 no such story or clip"}},
                  with_context(ctx, duplicate_story_item));
}

}  // namespace

void register_story_routes(ServerContext& ctx) {
  migrate_core(ctx.db);  // the generation tables this area refers to, whatever the registration order
  migrate_stories(ctx.db);

  ctx.routes.get("/stories",
                 RouteDoc{.summary = "Stories, most recently changed first.",
                          .query = {{"generation_id", "only the stories with a clip of this generation"}},
                          .answers = {"200 [Story]"}},
                 with_context(ctx, get_stories));
  ctx.routes.post("/stories",
                  RouteDoc{.summary = "Creates a story.",
                           .body = "JSON {name, description?}",
                           .answers = {"200 StoryDetail", "422 bad fields"}},
                  with_context(ctx, post_story));
  ctx.routes.get(route("/stories/", kSeg),
                 RouteDoc{.summary = "A story with its clips.",
                          .path = {{"story_id", "story id"}},
                          .answers = {"200 StoryDetail", "404 no such story"}},
                 with_context(ctx, get_story));
  ctx.routes.put(route("/stories/", kSeg),
                 RouteDoc{.summary = "Renames a story or changes its description.",
                          .path = {{"story_id", "story id"}},
                          .body = "JSON {name, description?}",
                          .answers = {"200 StoryDetail", "404 no such story", "422 bad fields"}},
                 with_context(ctx, put_story));
  ctx.routes.del(route("/stories/", kSeg),
                 RouteDoc{.summary = "Deletes a story (its generations stay).",
                          .path = {{"story_id", "story id"}},
                          .answers = {"200 {message}", "404 no such story"}},
                 with_context(ctx, delete_story_route));
  ctx.routes.get(route("/stories/", kSeg, "/export-audio"),
                 RouteDoc{.summary = "The story's timeline mixed down to one file.",
                          .path = {{"story_id", "story id"}},
                          .answers = {"200 audio/wav", "400 nothing to mix", "404 no such story",
                                      "503 as many exports as may mix at once are mixing, or every worker that "
                                      "may wait is in use (Retry-After)",
                                      "507 not enough disk space for the mix"}},
                 with_context(ctx, export_story_audio));

  register_item_routes(ctx);
}

}  // namespace qm
