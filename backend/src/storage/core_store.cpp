/*
 * Owns the schema for profiles, samples, generations, versions and channels, and builds the JSON
 * records the API returns from their rows. Building a record parses stored effect chains and adds
 * counts or versions. A new version takes two steps: first the take's WAV is written under
 * generations/<id>/, then record_generation_version inserts its row in one transaction. That
 * transaction decides whether the take becomes the default, and if so updates the generation's
 * duration and clips. add_generation_version runs both steps and tries to delete the file when
 * recording throws. Stored paths are relative and resolved through data_path.
 */
#include "core_store.h"

#include "stories_store.h"

namespace qm {

void migrate_core(Database& db) {
  // migrate runs only the entries past the version stored for "core", so new statements must be
  // appended, never inserted or edited. This list has 10 entries: a database stored at version 9
  // runs only the final CREATE INDEX.
  db.migrate("core", {
      "CREATE TABLE profiles ("
      " id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, language TEXT NOT NULL,"
      " voice_type TEXT NOT NULL DEFAULT 'cloned', preset_engine TEXT, preset_voice_id TEXT, default_engine TEXT,"
      " personality TEXT, avatar_path TEXT, effects_chain TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
      "CREATE TABLE profile_samples ("
      " id TEXT PRIMARY KEY, profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,"
      " audio_path TEXT NOT NULL, reference_text TEXT NOT NULL, created_at TEXT NOT NULL)",
      "CREATE INDEX profile_samples_profile ON profile_samples(profile_id)",
      // Generations keep the profile's name, so history stays readable after the profile is deleted.
      "CREATE TABLE generations ("
      " id TEXT PRIMARY KEY, profile_id TEXT, profile_name TEXT, text TEXT NOT NULL, language TEXT NOT NULL,"
      " engine TEXT NOT NULL, model_size TEXT, seed INTEGER, instruct TEXT, duration REAL, status TEXT NOT NULL,"
      " error TEXT, is_favorited INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT 'app',"
      " request TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, completed_at TEXT)",
      "CREATE INDEX generations_created ON generations(created_at)",
      "CREATE TABLE generation_versions ("
      " id TEXT PRIMARY KEY, generation_id TEXT NOT NULL REFERENCES generations(id) ON DELETE CASCADE,"
      " label TEXT NOT NULL, audio_path TEXT NOT NULL, is_default INTEGER NOT NULL DEFAULT 0,"
      " effects_chain TEXT, source_version_id TEXT, duration REAL, created_at TEXT NOT NULL)",
      "CREATE INDEX generation_versions_generation ON generation_versions(generation_id)",
      "CREATE TABLE channels ("
      " id TEXT PRIMARY KEY, name TEXT NOT NULL, device_ids TEXT NOT NULL DEFAULT '[]',"
      " is_default INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL)",
      "CREATE TABLE channel_profiles ("
      " channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,"
      " profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE, position INTEGER NOT NULL DEFAULT 0,"
      " PRIMARY KEY (channel_id, profile_id))",
      "CREATE INDEX generations_profile ON generations(profile_id)",
  });
}

// A stored value such as generations/g1/v1.wav resolves under ctx.data_dir, so the whole folder
// can move without rewriting rows.
fs::path data_path(const ServerContext& ctx, const std::string& relative) { return ctx.data_dir / relative; }

namespace {

// Returns null for a non-string, an empty string or unparsable text instead of throwing. Otherwise
// it returns the parsed JSON, whatever its shape.
json parse_chain(const json& stored) {
  if (!stored.is_string() || stored.get<std::string>().empty()) return nullptr;
  json v = json::parse(stored.get<std::string>(), nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

}  // namespace

json profile_record(ServerContext& ctx, const DbRow& row) {
  std::string id = row["id"];
  std::optional<DbRow> counts;
  // list_profiles supplies both counts as subselect columns, saving two queries per profile. A row
  // from find_profile lacks them, so they are queried here, with ?1 binding the one id to both
  // subqueries.
  if (row.contains("sample_count") && row.contains("generation_count"))
    counts = DbRow{{"samples", row["sample_count"]}, {"generations", row["generation_count"]}};
  else
    counts = ctx.db.query_one(
        "SELECT (SELECT COUNT(*) FROM profile_samples WHERE profile_id = ?1) AS samples,"
        " (SELECT COUNT(*) FROM generations WHERE profile_id = ?1) AS generations",
        {id});
  json p = {
      {"id", id},
      {"name", row["name"]},
      {"description", row["description"]},
      {"language", row["language"]},
      {"voice_type", row["voice_type"]},
      {"preset_engine", row["preset_engine"]},
      {"preset_voice_id", row["preset_voice_id"]},
      {"default_engine", row["default_engine"]},
      {"personality", row["personality"]},
      {"avatar_path", row["avatar_path"]},
      {"effects_chain", parse_chain(row["effects_chain"])},
      {"sample_count", counts ? (*counts)["samples"] : json(0)},
      {"generation_count", counts ? (*counts)["generations"] : json(0)},
      {"created_at", row["created_at"]},
      {"updated_at", row["updated_at"]},
  };
  return p;
}

std::optional<json> find_profile(ServerContext& ctx, const std::string& id) {
  auto row = ctx.db.query_one("SELECT * FROM profiles WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return profile_record(ctx, *row);
}

json list_profiles(ServerContext& ctx) {
  json list = json::array();
  for (auto& row : ctx.db.query(
           "SELECT p.*, (SELECT COUNT(*) FROM profile_samples s WHERE s.profile_id = p.id) AS sample_count,"
           " (SELECT COUNT(*) FROM generations g WHERE g.profile_id = p.id) AS generation_count"
           " FROM profiles p ORDER BY p.created_at, p.rowid"))
    list.push_back(profile_record(ctx, row));
  return list;
}

json require_profile(ServerContext& ctx, const std::string& id) {
  auto p = find_profile(ctx, id);
  if (!p) not_found("Profile");
  return *p;
}

json version_record(const DbRow& row) {
  // A version with a missing or unreadable chain reports an empty array, whereas profile_record
  // reports null in the same case.
  json chain = parse_chain(row["effects_chain"]);
  return {{"id", row["id"]},
          {"generation_id", row["generation_id"]},
          {"label", row["label"]},
          {"is_default", row["is_default"].get<std::int64_t>() != 0},
          {"effects_chain", chain.is_null() ? json::array() : chain},
          {"source_version_id", row["source_version_id"]},
          {"duration", row["duration"]},
          {"created_at", row["created_at"]}};
}

json generation_record(ServerContext& ctx, const DbRow& row) {
  std::string id = row["id"];
  json versions = json::array();
  // Versions are listed oldest first, with rowid breaking ties between equal timestamps.
  for (auto& v : ctx.db.query("SELECT * FROM generation_versions WHERE generation_id = ? ORDER BY created_at, rowid",
                              {id}))
    versions.push_back(version_record(v));
  json g = {
      {"id", id},
      {"profile_id", row["profile_id"]},
      {"profile_name", row["profile_name"]},
      {"text", row["text"]},
      {"language", row["language"]},
      {"engine", row["engine"]},
      {"model_size", row["model_size"]},
      {"seed", row["seed"]},
      {"instruct", row["instruct"]},
      {"duration", row["duration"]},
      {"status", row["status"]},
      {"error", row["error"]},
      {"is_favorited", row["is_favorited"].get<std::int64_t>() != 0},
      {"source", row["source"]},
      {"created_at", row["created_at"]},
      {"completed_at", row["completed_at"]},
      {"versions", versions},
  };
  json active = nullptr;
  // If several versions carried the flag, the last in creation order would win. With none flagged,
  // active_version_id is null.
  for (auto& v : versions)
    if (v["is_default"].get<bool>()) active = v["id"];
  g["active_version_id"] = active;
  return g;
}

std::optional<json> find_generation(ServerContext& ctx, const std::string& id) {
  auto row = ctx.db.query_one("SELECT * FROM generations WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return generation_record(ctx, *row);
}

json require_generation(ServerContext& ctx, const std::string& id) {
  auto g = find_generation(ctx, id);
  if (!g) not_found("Generation");
  return *g;
}

StoredTake store_take_audio(ServerContext& ctx, const std::string& generation_id, const AudioBuffer& audio) {
  // The id is made first because the file name is built from it, and the version record later
  // carries the same id.
  StoredTake take{new_id(), "", audio.duration()};
  take.audio_path = "generations/" + generation_id + "/" + take.id + ".wav";
  write_wav_file(data_path(ctx, take.audio_path), audio);
  return take;
}

StoredTake store_take_file(ServerContext& ctx, const std::string& generation_id, const fs::path& source,
                           const AudioLimits& limits) {
  StoredTake take{new_id(), "", 0};
  take.audio_path = "generations/" + generation_id + "/" + take.id + ".wav";
  // The duration comes from the audio write_wav_file_from returns, not from the source file.
  take.duration = write_wav_file_from(source, data_path(ctx, take.audio_path), limits).duration();
  return take;
}

json record_generation_version(ServerContext& ctx, const NewVersion& version, const StoredTake& take) {
  json record;
  ctx.db.transaction([&] {
    // Checked inside the transaction, so a generation deleted after its audio was written turns
    // into a 404 here, before anything is inserted.
    if (!ctx.db.query_one("SELECT id FROM generations WHERE id = ?", {version.generation_id})) not_found("Generation");
    bool first =
        !ctx.db.query_one("SELECT id FROM generation_versions WHERE generation_id = ?", {version.generation_id});
    // A generation's first version always becomes the default, even when set_default is false, so
    // a generation with versions has one.
    bool make_default = version.set_default || first;
    // A source deleted while the take was being made is not named: it would point at nothing.
    std::optional<std::string> source = version.source_version_id;
    if (source && !ctx.db.query_one("SELECT id FROM generation_versions WHERE id = ? AND generation_id = ?",
                                    {*source, version.generation_id}))
      source.reset();
    // Other versions lose the flag before the insert, leaving exactly one default, and the
    // generation's duration follows its default take.
    if (make_default) {
      ctx.db.exec("UPDATE generation_versions SET is_default = 0 WHERE generation_id = ?", {version.generation_id});
      ctx.db.exec("UPDATE generations SET duration = ? WHERE id = ?", {take.duration, version.generation_id});
    }
    ctx.db.exec(
        "INSERT INTO generation_versions(id, generation_id, label, audio_path, is_default, effects_chain,"
        " source_version_id, duration, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {take.id, version.generation_id, version.label, take.audio_path, make_default,
         version.effects_chain.is_array() && !version.effects_chain.empty() ? version.effects_chain.dump()
                                                                               : std::string("[]"),
         source, take.duration, now_iso()});
    // Called only when the default changed, and after the insert, so the new default row is
    // already in place.
    if (make_default) fit_clips_to_takes(ctx.db, version.generation_id);
    // Read back before the commit: once it is in, a concurrent delete may take the row away.
    record = version_record(*ctx.db.query_one("SELECT * FROM generation_versions WHERE id = ?", {take.id}));
  });
  return record;
}

json add_generation_version(ServerContext& ctx, const NewVersion& version, const AudioBuffer& audio) {
  StoredTake take = store_take_audio(ctx, version.generation_id, audio);
  try {
    return record_generation_version(ctx, version, take);
  } catch (...) {
    std::error_code ec;
    fs::remove(data_path(ctx, take.audio_path), ec);
    throw;
  }
}

std::optional<fs::path> default_version_audio(ServerContext& ctx, const std::string& generation_id) {
  // is_default DESC sorts the flagged version first. If none is flagged, the oldest version is
  // used.
  auto row = ctx.db.query_one(
      "SELECT audio_path FROM generation_versions WHERE generation_id = ? ORDER BY is_default DESC, created_at LIMIT 1",
      {generation_id});
  if (!row) return std::nullopt;
  // The path is returned whether or not the file is still on disk.
  return data_path(ctx, (*row)["audio_path"].get<std::string>());
}

std::optional<fs::path> version_audio(ServerContext& ctx, const std::string& version_id) {
  auto row = ctx.db.query_one("SELECT audio_path FROM generation_versions WHERE id = ?", {version_id});
  if (!row) return std::nullopt;
  return data_path(ctx, (*row)["audio_path"].get<std::string>());
}

}  // namespace qm
