// Generations as the history and the take (version) routes change them. Their tables belong to the core schema,
// and the Generation record is made in core_store (other areas read generations through it); the statements the
// history and take routes run are here.
#pragma once

#include <optional>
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
};
void insert_finished_generation(Database& db, const FinishedGeneration& g);  // source "import"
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

std::vector<std::string> failed_generation_ids(Database& db);
// Deletes it only while it is still failed; false otherwise.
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

}  // namespace qm
