/*
 * Stores stories and their timeline clips (story_items); each clip points at a generation and may
 * name one of its versions. Rows become JSON headers through story_header and StoredClip values
 * through clip_from_row. played_take and played_take_ms decide which take a clip plays and how
 * long that take lasts. fit_clips_to_takes uses them to clear trims that would leave nothing of
 * the take, and save_clip_timing calls it after each timing change; every story it changes gets a
 * new updated_at.
 */
#include "stories_store.h"

#include <cmath>
#include <set>

#include "core_store.h"

namespace qm {

void migrate_stories(Database& db) {
  db.migrate("stories", {
      "CREATE TABLE stories ("
      " id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL)",
      // A clip goes with its generation; a deleted take falls back to the generation's default.
      "CREATE TABLE story_items ("
      " id TEXT PRIMARY KEY, story_id TEXT NOT NULL REFERENCES stories(id) ON DELETE CASCADE,"
      " generation_id TEXT NOT NULL REFERENCES generations(id) ON DELETE CASCADE,"
      " version_id TEXT REFERENCES generation_versions(id) ON DELETE SET NULL,"
      " start_time_ms INTEGER NOT NULL DEFAULT 0, track INTEGER NOT NULL DEFAULT 0,"
      " trim_start_ms INTEGER NOT NULL DEFAULT 0, trim_end_ms INTEGER NOT NULL DEFAULT 0,"
      " volume REAL NOT NULL DEFAULT 1.0, created_at TEXT NOT NULL)",
      "CREATE INDEX story_items_story ON story_items(story_id)",
      "CREATE INDEX story_items_generation ON story_items(generation_id)",
  });
}

namespace {

json story_header(const DbRow& row) {
  return {{"id", row["id"]},
          {"name", row["name"]},
          {"description", row["description"]},
          {"created_at", row["created_at"]},
          {"updated_at", row["updated_at"]}};
}

StoredClip clip_from_row(const DbRow& row) {
  StoredClip c;
  TimelineClip& t = c.timeline;
  t.id = row["id"];
  t.generation_id = row["generation_id"];
  // A NULL version_id, as left when its take is deleted, stays unset, so the clip plays the
  // generation's default take.
  if (row["version_id"].is_string()) t.version_id = row["version_id"].get<std::string>();
  t.start_time_ms = row["start_time_ms"];
  t.track = row["track"];
  t.trim_start_ms = row["trim_start_ms"];
  t.trim_end_ms = row["trim_end_ms"];
  t.volume = row["volume"].get<double>();
  c.created_at = row["created_at"];
  return c;
}

}  // namespace

std::optional<json> find_story(Database& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM stories WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return story_header(*row);
}

std::vector<json> list_stories(Database& db) {
  std::vector<json> out;
  // The most recently changed story comes first; rowid DESC puts stories with equal stamps in
  // reverse insertion order.
  for (const auto& row : db.query("SELECT * FROM stories ORDER BY updated_at DESC, rowid DESC"))
    out.push_back(story_header(row));
  return out;
}

std::vector<json> list_stories_using(Database& db, const std::string& generation_id) {
  std::vector<json> out;
  // The IN subquery yields each story once, however many of its clips use the generation.
  for (const auto& row : db.query("SELECT * FROM stories WHERE id IN (SELECT story_id FROM story_items WHERE "
                                  "generation_id = ?) ORDER BY updated_at DESC, rowid DESC",
                                  {generation_id}))
    out.push_back(story_header(row));
  return out;
}

long long story_clip_count(Database& db, const std::string& story_id) {
  auto n = db.query_one("SELECT COUNT(*) AS n FROM story_items WHERE story_id = ?", {story_id});
  // COUNT always yields a row, so it is read without a check.
  return (*n)["n"].get<long long>();
}

std::string insert_story(Database& db, const std::string& name, const std::optional<std::string>& description) {
  // created_at and updated_at share one stamp.
  const std::string id = new_id(), now = now_iso();
  db.exec("INSERT INTO stories(id, name, description, created_at, updated_at) VALUES(?, ?, ?, ?, ?)",
          {id, name, description, now, now});
  return id;
}

void update_story(Database& db, const std::string& id, const std::string& name,
                  const std::optional<std::string>& description) {
  // Replaces both the name and the description, together with the stamp.
  db.exec("UPDATE stories SET name = ?, description = ?, updated_at = ? WHERE id = ?",
          {name, description, now_iso(), id});
}

bool delete_story(Database& db, const std::string& id) {
  // The story's clips go with it through ON DELETE CASCADE.
  return db.exec("DELETE FROM stories WHERE id = ?", {id}) > 0;
}

void touch_story(Database& db, const std::string& id) {
  db.exec("UPDATE stories SET updated_at = ? WHERE id = ?", {now_iso(), id});
}

std::vector<StoredClip> story_clips(Database& db, const std::string& story_id) {
  std::vector<StoredClip> out;
  // Ordered by start time, then by higher track number first among clips with the same start, then
  // by insertion.
  for (const auto& row : db.query(
           "SELECT * FROM story_items WHERE story_id = ? ORDER BY start_time_ms, track DESC, rowid", {story_id}))
    out.push_back(clip_from_row(row));
  return out;
}

std::optional<StoredClip> find_story_clip(Database& db, const std::string& story_id, const std::string& clip_id) {
  // Requiring story_id means a clip id from another story is not found here.
  auto row = db.query_one("SELECT * FROM story_items WHERE id = ? AND story_id = ?", {clip_id, story_id});
  if (!row) return std::nullopt;
  return clip_from_row(*row);
}

std::vector<std::string> story_clip_ids_of_generation(Database& db, const std::string& story_id,
                                                      const std::string& generation_id) {
  std::vector<std::string> out;
  for (const auto& row :
       db.query("SELECT id FROM story_items WHERE story_id = ? AND generation_id = ?", {story_id, generation_id}))
    out.push_back(row["id"]);
  return out;
}

void insert_story_clip(Database& db, const std::string& story_id, const TimelineClip& t) {
  db.exec(
      "INSERT INTO story_items(id, story_id, generation_id, version_id, start_time_ms, track, trim_start_ms,"
      " trim_end_ms, volume, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {t.id, story_id, t.generation_id, t.version_id, t.start_time_ms, t.track, t.trim_start_ms, t.trim_end_ms,
       t.volume, now_iso()});
}

void save_clip_timing(Database& db, const TimelineClip& t) {
  // Matches by clip id alone and leaves generation_id and story_id unchanged. The fit that follows
  // may still clear the trims just saved.
  db.exec(
      "UPDATE story_items SET start_time_ms = ?, track = ?, trim_start_ms = ?, trim_end_ms = ?, volume = ?,"
      " version_id = ? WHERE id = ?",
      {t.start_time_ms, t.track, t.trim_start_ms, t.trim_end_ms, t.volume, t.version_id, t.id});
  // The clip's own take may have changed.
  fit_clips_to_takes(db, t.generation_id);
}

bool set_clip_start(Database& db, const std::string& story_id, const std::string& clip_id, long long start_ms) {
  // False when the clip is missing or belongs to another story.
  return db.exec("UPDATE story_items SET start_time_ms = ? WHERE id = ? AND story_id = ?",
                 {start_ms, clip_id, story_id}) > 0;
}

bool delete_story_clip(Database& db, const std::string& story_id, const std::string& clip_id) {
  return db.exec("DELETE FROM story_items WHERE id = ? AND story_id = ?", {clip_id, story_id}) > 0;
}

const json* played_take(const json& versions, const std::optional<std::string>& version_id) {
  // The search order: the version named by version_id; failing that, the last version flagged
  // is_default; failing that, the first version; null when there are none.
  const json* fallback = nullptr;
  for (const auto& v : versions) {
    if (version_id && v["id"] == *version_id) return &v;
    // The loop runs on past a default, so a later match on version_id still wins.
    if (v["is_default"] == true) fallback = &v;
  }
  if (!fallback && !versions.empty()) fallback = &versions.front();
  return fallback;
}

int64_t played_take_ms(const json& versions, const std::optional<std::string>& version_id,
                       const json& generation_duration) {
  double seconds = 0;
  const json* v = played_take(versions, version_id);
  if (v && v->contains("duration") && (*v)["duration"].is_number())
    seconds = (*v)["duration"].get<double>();
  else if (generation_duration.is_number())
    seconds = generation_duration.get<double>();
  // Rounded to whole milliseconds, so a take of 2.3456 s gives 2346 ms. With no numeric duration
  // on either the take or the generation, the length is 0.
  return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

void fit_clips_to_takes(Database& db, const std::string& generation_id) {
  // Before the stories' tables exist (a store that never held a story) there is nothing to fit.
  auto tables = db.query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'story_items'");
  if (!tables || (*tables)["n"].get<long long>() == 0) return;
  db.transaction([&] {
    // Only clips with some trim can need fitting; untrimmed clips are never read.
    auto trimmed = db.query(
        "SELECT id, story_id, version_id, trim_start_ms, trim_end_ms FROM story_items"
        " WHERE generation_id = ? AND trim_start_ms + trim_end_ms > 0",
        {generation_id});
    if (trimmed.empty()) return;
    json versions = json::array();
    // Versions come in creation order, so the fallback to the first version picks the oldest.
    for (const auto& row : db.query(
             "SELECT * FROM generation_versions WHERE generation_id = ? ORDER BY created_at, rowid", {generation_id}))
      versions.push_back(version_record(row));
    auto generation = db.query_one("SELECT duration FROM generations WHERE id = ?", {generation_id});
    // A missing generation gives a null duration, which played_take_ms reads as no length.
    const json duration = generation ? (*generation)["duration"] : json(nullptr);
    std::set<std::string> stories;
    for (const auto& clip : trimmed) {
      std::optional<std::string> version_id;
      if (clip["version_id"].is_string()) version_id = clip["version_id"].get<std::string>();
      const int64_t trims = clip["trim_start_ms"].get<int64_t>() + clip["trim_end_ms"].get<int64_t>();
      // Trims that together reach or pass the take's length are cleared. With a 3000 ms take, 1000
      // + 1500 stays, but 1000 + 2000 resets both to 0. When no length is known the take counts as
      // 0 ms, so any trim is cleared.
      if (trims < played_take_ms(versions, version_id, duration)) continue;
      db.exec("UPDATE story_items SET trim_start_ms = 0, trim_end_ms = 0 WHERE id = ?", {clip["id"]});
      // A set, so each story is touched once, however many of its clips changed.
      stories.insert(clip["story_id"].get<std::string>());
    }
    // Touching moves updated_at, which reorders the story lists.
    for (const auto& id : stories) touch_story(db, id);
  });
}

}  // namespace qm
