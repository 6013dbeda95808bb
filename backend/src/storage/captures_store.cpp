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
                             "ALTER TABLE captures ADD COLUMN take_id TEXT",
                             "ALTER TABLE captures ADD COLUMN upload_bytes INTEGER",
                             "ALTER TABLE captures ADD COLUMN upload_hash TEXT",
                             "CREATE INDEX captures_by_take ON captures(take_id) WHERE take_id IS NOT NULL",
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
  // The page and the total in one statement, so both come from one snapshot: read apart, a capture stored between
  // the two reads was counted in a total whose page did not hold it. The count is the left side, so a page past
  // the end still gives the total (one row with no capture).
  json items = json::array();
  json total = 0;
  for (const auto& row : db.query(
           "SELECT page.*, counted.n AS total_n FROM (SELECT COUNT(*) AS n FROM captures) AS counted"
           " LEFT JOIN (SELECT rowid AS page_rowid, * FROM captures ORDER BY created_at DESC, rowid DESC"
           " LIMIT ? OFFSET ?) AS page ON 1 ORDER BY page.created_at DESC, page.page_rowid DESC",
           {limit, offset})) {
    total = row["total_n"];
    if (!row["id"].is_null()) items.push_back(capture_json(row));
  }
  return {{"items", items}, {"total", total}};
}

namespace {

// The same take by a client that names it: its own id. Else (a client that names no take) the same source and
// moment and the same upload, byte for byte as far as its size and hash tell; a capture stored with an id is
// never the same as one sent without. `n` numbers the first of its five parameters (same_take_params).
std::string same_take(int n) {
  auto p = [n](int i) { return "?" + std::to_string(n + i); };
  return " FROM captures WHERE (" + p(0) + " IS NOT NULL AND take_id = " + p(0) + ") OR (" + p(0) +
         " IS NULL AND take_id IS NULL AND source = " + p(1) + " AND created_at = " + p(2) +
         " AND upload_bytes = " + p(3) + " AND upload_hash = " + p(4) + ")";
}

DbParams same_take_params(const TakeKey& key) {
  return {key.take_id, key.source, key.recorded_at, key.upload_bytes, key.upload_hash};
}

}  // namespace

bool insert_capture(Database& db, const NewCapture& c) {
  DbParams values{c.id,          c.source,         c.audio_file,  c.transcript,
                  c.language,    c.stt_model,      c.duration_ms, c.auto_refine,
                  c.allow_auto_paste, c.error_kind, c.error_detail, c.recorded_at.value_or(now_iso())};
  const std::string insert =
      "INSERT INTO captures(id, source, audio_file, transcript_raw, language, stt_model, duration_ms, auto_refine,"
      " allow_auto_paste, error_kind, error_detail, created_at, take_id, upload_bytes, upload_hash)"
      " SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
  if (!c.take) {
    for (int i = 0; i < 3; ++i) values.emplace_back(nullptr);
    return db.exec(insert, values) == 1;
  }
  values.emplace_back(c.take->take_id);
  values.emplace_back(c.take->upload_bytes);
  values.emplace_back(c.take->upload_hash);
  // One statement, so that two sends of the same take at once still store it once.
  const int first = static_cast<int>(values.size()) + 1;
  for (auto& v : same_take_params(*c.take)) values.push_back(std::move(v));
  return db.exec(insert + " WHERE NOT EXISTS (SELECT 1" + same_take(first) + ")", values) == 1;
}

std::optional<DbRow> find_take(Database& db, const TakeKey& key) {
  return db.query_one("SELECT *" + same_take(1) + " ORDER BY rowid LIMIT 1", same_take_params(key));
}

bool same_upload(const DbRow& stored, const TakeKey& key) {
  const json& hash = stored["upload_hash"];
  if (!hash.is_string() || hash.get<std::string>().empty()) return true;
  return stored["source"] == key.source && stored["upload_bytes"] == key.upload_bytes && hash == key.upload_hash;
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

void set_capture_failure(Database& db, const std::string& id, const std::string& kind, const std::string& detail) {
  db.exec("UPDATE captures SET error_kind = ?, error_detail = ? WHERE id = ?", {kind, detail, id});
}

std::optional<std::set<std::string>> capture_files(Database& db) {
  if (!db.query_one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = 'captures'")) return std::nullopt;
  std::set<std::string> out;
  for (const auto& row : db.query("SELECT audio_file FROM captures"))
    if (row["audio_file"].is_string()) out.insert("captures/" + row["audio_file"].get<std::string>());
  return out;
}

}  // namespace qm
