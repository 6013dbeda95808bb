// Storage of stories and their clips: schema and plain reads and writes. How long a clip plays depends on its
// generation's takes, which the routes join in; the store answers the stored timing only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server.h"
#include "story_timeline.h"

namespace qm {

void migrate_stories(Database& db);

// A story without its clips: {id, name, description, created_at, updated_at}.
std::optional<json> find_story(Database& db, const std::string& id);
std::vector<json> list_stories(Database& db);  // most recently changed first
// Only the stories with at least one clip of the generation, in the same order.
std::vector<json> list_stories_using(Database& db, const std::string& generation_id);
long long story_clip_count(Database& db, const std::string& story_id);
std::string insert_story(Database& db, const std::string& name, const std::optional<std::string>& description);
void update_story(Database& db, const std::string& id, const std::string& name,
                  const std::optional<std::string>& description);
bool delete_story(Database& db, const std::string& id);  // false when there was none
void touch_story(Database& db, const std::string& id);   // marks it changed now

// A clip as stored; timeline.duration_ms is left 0.
struct StoredClip {
  TimelineClip timeline;
  std::string created_at;
};
// In play order: start time, then track (higher first), then the order they were added.
std::vector<StoredClip> story_clips(Database& db, const std::string& story_id);
std::optional<StoredClip> find_story_clip(Database& db, const std::string& story_id, const std::string& clip_id);
std::vector<std::string> story_clip_ids_of_generation(Database& db, const std::string& story_id,
                                                      const std::string& generation_id);
void insert_story_clip(Database& db, const std::string& story_id, const TimelineClip& clip);
// Stores start, track, trims, volume and take of the clip with clip.id.
void save_clip_timing(Database& db, const TimelineClip& clip);
bool set_clip_start(Database& db, const std::string& story_id, const std::string& clip_id, long long start_ms);
bool delete_story_clip(Database& db, const std::string& story_id, const std::string& clip_id);

// ---- which take a clip plays ------------------------------------------------------------------------------
// The take a clip plays, of a generation's `versions` (as the Generation record lists them): its own, else the
// generation's default, else its first; null when it has none.
const json* played_take(const json& versions, const std::optional<std::string>& version_id);
// How long that take lasts, in ms (the generation's duration for a take that carries none).
int64_t played_take_ms(const json& versions, const std::optional<std::string>& version_id,
                       const json& generation_duration);
// The one rule for a clip's length, run in the transaction of every change of which take a generation's clips play
// (a clip's own take, the default take, a take added or deleted): a clip whose trims would leave nothing of the
// take it now plays has them cleared and plays that take whole. Refusing the change instead would block a
// regenerate, an effects take or a take deleted from the history screen over a clip in some story, and a
// regenerate that finishes later cannot be refused at all. The stories of the clips changed are marked changed.
void fit_clips_to_takes(Database& db, const std::string& generation_id);

}  // namespace qm
