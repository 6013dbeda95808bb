// Generations as the history and the take (version) routes change them. Their tables belong to the core schema,
// and the Generation record is made in core_store (other areas read generations through it); the statements the
// history and take routes run are here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_store.h"

namespace qm {

// A generation that is finished when it is stored: imported audio or an imported archive.
struct FinishedGeneration {
  std::string id;
  std::optional<std::string> profile_id;
  std::string profile_name;
  std::string text;
  std::string language;
  std::string engine;
  std::optional<std::string> model_size;
  bool is_favorited = false;
  std::optional<double> duration;  // none until its first take sets it
  // What a generation archive carries over: when it was made, with which seed and instruction, and, for one that
  // may be made again, where its request came from and the request itself. Without them: made now, source "import".
  std::optional<long long> seed;
  std::optional<std::string> instruct;
  std::optional<std::string> created_at;
  std::string source = "import";
  std::optional<json> request;
};
void insert_finished_generation(Database& db, const FinishedGeneration& g);
bool delete_generation_record(Database& db, const std::string& id);           // false when there was none

// {status, duration, error, source} of a generation, read without its takes.
std::optional<json> generation_status(Database& db, const std::string& id);

struct HistoryQuery {
  long long limit = 50;
  long long offset = 0;
  std::optional<std::string> profile_id;
  std::optional<std::string> search;  // in the text or the voice's name, taken literally
};
// {items: [Generation], total}: newest first.
json history_page(ServerContext& ctx, const HistoryQuery& q);

// Failed generations without any take: those "clear failed" removes. One with a take plays it, whatever became of
// its last attempt.
std::vector<std::string> failed_generation_ids(Database& db);
// Deletes it only while it is still failed without a take; false otherwise.
bool delete_failed_generation(Database& db, const std::string& id);
bool toggle_favorite(Database& db, const std::string& id);  // false when there is no such generation

// Makes the take the generation's default (the generation's duration follows it); none when the generation has
// no such take. Answers the GenerationVersion.
std::optional<json> set_default_version(Database& db, const std::string& generation_id, const std::string& version_id);

struct VersionRemoval {
  enum Outcome { removed, missing, last_take } outcome = missing;
  std::string audio_path;  // the removed take's file, relative to the data directory
};
// Removes a take unless it is the only one; takes made from it lose their source. When it was the default, the
// newest remaining take becomes the one that plays.
VersionRemoval remove_version(Database& db, const std::string& generation_id, const std::string& version_id);

// ---- the generation queue ---------------------------------------------------------------------------------
// A generation as the queue runs it: what the request asked for (fixed when it was made) and where it stands.
struct QueuedGeneration {
  std::string id;
  std::string status;
  std::string source;
  std::string engine;
  std::string text;
  std::string created_at;
  json profile_id;  // null once the profile is gone
  json request;     // the stored request; discarded (not an object) when it cannot be read
};
struct NewQueuedGeneration {
  std::string id;
  std::string profile_id;
  std::string profile_name;
  std::string text;
  std::string language;
  std::string engine;
  std::optional<std::string> model_size;
  std::optional<long long> seed;
  std::optional<std::string> instruct;
  std::string status;
  std::string source;
  json request;
};
void insert_queued_generation(Database& db, const NewQueuedGeneration& g);
std::optional<QueuedGeneration> find_queued_generation(Database& db, const std::string& id);
// Those a stop left under way (loading the model or generating), oldest first.
std::vector<QueuedGeneration> unfinished_generations(Database& db);
void set_generation_status(Database& db, const std::string& id, const std::string& status);
// Queued again with the given request: the error and completion of the last attempt are cleared.
void requeue_generation(Database& db, const std::string& id, const std::string& status, const json& request);
// Ends the last attempt failed, with its error. A generation with a take stays completed, playing the take it
// played before; only one without any becomes failed.
void fail_generation(Database& db, const std::string& id, const std::string& error);
void complete_generation(Database& db, const std::string& id, double duration);
long long clean_take_count(Database& db, const std::string& generation_id);  // takes without effects

// ---- files the records name ---------------------------------------------------------------------------------
// Paths relative to the data directory. None before the tables exist (a data folder that never held a
// generation), so that "no table yet" is never read as "no file is wanted".
struct GenerationFiles {
  std::set<std::string> takes;           // every take's audio
  std::set<std::string> generation_ids;  // every generation, whether or not it has takes
};
std::optional<GenerationFiles> generation_files(Database& db);
// Puts right what a generation's status says about its takes. Generations listed as completed without any take,
// as an import cut short by a crash once left them (its row was written before its audio): an imported one is
// removed, a made one becomes failed so that it can be made again. Generations listed as failed that still have
// takes, as a failed later take once left them: completed again, so that they play and are never cleared as failed.
struct StatusRepair {
  long long without_takes = 0;
  long long with_takes = 0;
};
StatusRepair repair_generation_status(Database& db);

}  // namespace qm
