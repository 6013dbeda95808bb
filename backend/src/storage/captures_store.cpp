#include "captures_store.h"

namespace qm {

void migrate_captures(Database& db) {
  db.migrate("captures", {
                             "CREATE TABLE captures ("
                             " id TEXT PRIMARY KEY,"
                             " source TEXT NOT NULL,"
                             " audio_file TEXT NOT NULL,"
                             " transcript_raw TEXT NOT NULL DEFAULT '',"
                             " transcript_refined TEXT,"
                             " language TEXT,"
                             " stt_model TEXT,"
                             " llm_model TEXT,"
                             " duration_ms INTEGER,"
                             " auto_refine INTEGER NOT NULL DEFAULT 0,"
                             " allow_auto_paste INTEGER NOT NULL DEFAULT 1,"
                             " created_at TEXT NOT NULL)",
                             "CREATE INDEX captures_by_time ON captures(created_at)",
                             "ALTER TABLE captures ADD COLUMN error_kind TEXT",
                             "ALTER TABLE captures ADD COLUMN error_detail TEXT",
                         });
}

json capture_json(const DbRow& row) {
  return {
      {"id", row["id"]},
      {"source", row["source"]},
      {"transcript_raw", row["transcript_raw"]},
      {"transcript_refined", row["transcript_refined"]},
      {"language", row["language"]},
      {"stt_model", row["stt_model"]},
      {"llm_model", row["llm_model"]},
      {"duration_ms", row["duration_ms"]},
      {"created_at", row["created_at"]},
      {"auto_refine", row["auto_refine"].get<long long>() != 0},
      {"allow_auto_paste", row["allow_auto_paste"].get<long long>() != 0},
      {"transcription_error", row["error_kind"].is_string()
                                  ? json{{"kind", row["error_kind"]}, {"detail", row["error_detail"]}}
                                  : json(nullptr)},
  };
}

DbRow require_capture(Database& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM captures WHERE id = ?", {id});
  if (!row) not_found("Capture");
  return *row;
}

json list_captures(Database& db, long long limit, long long offset) {
  json items = json::array();
  for (const auto& row : db.query("SELECT * FROM captures ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                                  {limit, offset}))
    items.push_back(capture_json(row));
  auto total = db.query_one("SELECT COUNT(*) AS n FROM captures");
  return {{"items", items}, {"total", (*total)["n"]}};
}

bool insert_capture(Database& db, const NewCapture& c) {
  DbParams values{c.id,          c.source,         c.audio_file,  c.transcript,
                  c.language,    c.stt_model,      c.duration_ms, c.auto_refine,
                  c.allow_auto_paste, c.error_kind, c.error_detail, c.recorded_at.value_or(now_iso())};
  const std::string insert =
      "INSERT INTO captures(id, source, audio_file, transcript_raw, language, stt_model, duration_ms, auto_refine,"
      " allow_auto_paste, error_kind, error_detail, created_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
  if (!c.recorded_at) return db.exec(insert, values) == 1;
  // One statement, so that two sends of the same take at once still store it once.
  values.push_back(c.source);
  values.push_back(*c.recorded_at);
  return db.exec(insert + " WHERE NOT EXISTS (SELECT 1 FROM captures WHERE source = ? AND created_at = ?)", values) == 1;
}

std::optional<DbRow> find_take(Database& db, const std::string& source, const std::string& recorded_at) {
  return db.query_one("SELECT * FROM captures WHERE source = ? AND created_at = ? ORDER BY rowid LIMIT 1",
                      {source, recorded_at});
}

void delete_capture(Database& db, const std::string& id) { db.exec("DELETE FROM captures WHERE id = ?", {id}); }

void set_capture_refinement(Database& db, const std::string& id, const std::string& refined,
                            const std::string& llm_model) {
  db.exec("UPDATE captures SET transcript_refined = ?, llm_model = ? WHERE id = ?", {refined, llm_model, id});
}

void set_capture_transcript(Database& db, const std::string& id, const std::string& text, const std::string& stt_model,
                            const std::string& language) {
  db.exec(
      "UPDATE captures SET transcript_raw = ?, stt_model = ?, language = ?, transcript_refined = NULL,"
      " llm_model = NULL, error_kind = NULL, error_detail = NULL WHERE id = ?",
      {text, stt_model, language, id});
}

std::optional<std::set<std::string>> capture_files(Database& db) {
  if (!db.query_one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = 'captures'")) return std::nullopt;
  std::set<std::string> out;
  for (const auto& row : db.query("SELECT audio_file FROM captures"))
    if (row["audio_file"].is_string()) out.insert("captures/" + row["audio_file"].get<std::string>());
  return out;
}

}  // namespace qm
