/*
 * Runs the SQL behind the history, take, queue and cleanup paths over the generations and
 * generation_versions tables. The kHasTake subquery is the shared rule: a generation with any take
 * is treated as completed and playable, so fail_generation, the "clear failed" queries and
 * repair_generation_status all test it rather than trusting the stored status alone. Multi-step
 * changes to takes run inside Database::transaction, so their reads see their own uncommitted
 * writes and a failure leaves nothing half done.
 */
#include "generations_store.h"

#include "stories_store.h"

namespace qm {

namespace {

// A generation is playable while it has a take; that, not the outcome of its last attempt, decides whether it is
// failed (and so offered for retry and cleared with the failed ones).
constexpr const char* kHasTake =
    "EXISTS (SELECT 1 FROM generation_versions v WHERE v.generation_id = generations.id)";

// Used both to list and to delete, so a delete tests the same condition the listing showed.
std::string clearable() { return std::string("status = 'failed' AND NOT ") + kHasTake; }

}  // namespace

void insert_finished_generation(Database& db, const FinishedGeneration& g) {
  const std::string now = now_iso();
  db.exec(
      "INSERT INTO generations(id, profile_id, profile_name, text, language, engine, model_size, seed, instruct,"
      " status, is_favorited, source, request, created_at, completed_at, duration)"
      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'completed', ?, ?, ?, ?, ?, ?)",
      {g.id, g.profile_id, g.profile_name, g.text, g.language, g.engine, g.model_size, g.seed, g.instruct,
       g.is_favorited, g.source, g.request ? g.request->dump() : std::string("{}"),
       g.created_at.value_or(now), now, g.duration});
}

bool delete_generation_record(Database& db, const std::string& id) {
  return db.exec("DELETE FROM generations WHERE id = ?", {id}) > 0;
}

std::optional<json> generation_status(Database& db, const std::string& id) {
  return db.query_one("SELECT status, duration, error, source FROM generations WHERE id = ?", {id});
}

json history_page(ServerContext& ctx, const HistoryQuery& q) {
  std::string where = " WHERE 1=1";
  DbParams params;
  if (q.profile_id) {
    where += " AND profile_id = ?";
    params.push_back(*q.profile_id);
  }
  if (q.search) {
    where += " AND (text LIKE ? ESCAPE '\\' OR profile_name LIKE ? ESCAPE '\\')";
    std::string pattern;
    for (char c : *q.search) {
      // Escapes the LIKE wildcards so the search is literal: "50%_off" becomes %50\%\_off% and
      // matches only that text.
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern = "%" + pattern + "%";
    params.push_back(pattern);
    params.push_back(pattern);
  }
  // COUNT uses the same filter without LIMIT, so total counts every match rather than just this
  // page.
  auto total = ctx.db.query_one("SELECT COUNT(*) AS n FROM generations" + where, params);
  DbParams page = params;
  // limit and offset go last because LIMIT ? OFFSET ? are the last placeholders in the query.
  page.push_back(q.limit);
  page.push_back(q.offset);
  json items = json::array();
  for (auto& row :
       ctx.db.query("SELECT * FROM generations" + where + " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?", page))
    items.push_back(generation_record(ctx, row));
  return {{"items", items}, {"total", (*total)["n"]}};
}

std::vector<std::string> failed_generation_ids(Database& db) {
  std::vector<std::string> ids;
  for (auto& row : db.query("SELECT id FROM generations WHERE " + clearable())) ids.push_back(row["id"]);
  return ids;
}

bool delete_failed_generation(Database& db, const std::string& id) {
  // Repeating the condition means a generation that gained a take or left the failed status since
  // it was listed is not deleted.
  return db.exec("DELETE FROM generations WHERE id = ? AND " + clearable(), {id}) > 0;
}

bool toggle_favorite(Database& db, const std::string& id) {
  // 1 - is_favorited flips 0 to 1 and 1 to 0 in one statement.
  return db.exec("UPDATE generations SET is_favorited = 1 - is_favorited WHERE id = ?", {id}) > 0;
}

std::optional<json> set_default_version(Database& db, const std::string& generation_id, const std::string& version_id) {
  std::optional<json> version;
  db.transaction([&] {
    auto row = db.query_one("SELECT * FROM generation_versions WHERE id = ? AND generation_id = ?",
                            {version_id, generation_id});
    // A take of another generation, or none at all, leaves version empty, which the caller
    // receives as none.
    if (!row) return;
    // (id = ?) evaluates to 1 for the chosen take and 0 for every other take of the generation, so
    // exactly one stays default.
    db.exec("UPDATE generation_versions SET is_default = (id = ?) WHERE generation_id = ?", {version_id, generation_id});
    db.exec("UPDATE generations SET duration = ? WHERE id = ?", {(*row)["duration"], generation_id});
    fit_clips_to_takes(db, generation_id);
    version = version_record(*db.query_one("SELECT * FROM generation_versions WHERE id = ?", {version_id}));
  });
  return version;
}

VersionRemoval remove_version(Database& db, const std::string& generation_id, const std::string& version_id) {
  VersionRemoval out;
  db.transaction([&] {
    auto row = db.query_one("SELECT * FROM generation_versions WHERE id = ? AND generation_id = ?",
                            {version_id, generation_id});
    if (!row) return;
    auto count = db.query_one("SELECT COUNT(*) AS n FROM generation_versions WHERE generation_id = ?", {generation_id});
    // With one take or fewer the removal is refused and marked last_take, so a generation never
    // loses its only take.
    if ((*count)["n"].get<long long>() <= 1) {
      out.outcome = VersionRemoval::last_take;
      return;
    }
    // The path is read before the row is deleted so the caller can remove the file afterwards.
    out.audio_path = (*row)["audio_path"];
    db.exec("DELETE FROM generation_versions WHERE id = ?", {version_id});
    db.exec("UPDATE generation_versions SET source_version_id = NULL WHERE source_version_id = ?", {version_id});
    if ((*row)["is_default"].get<long long>() != 0) {
      // At least one take remains here because the count was two or more; for example, removing
      // the default of three takes makes the newer of the other two the default.
      auto next = db.query_one(
          "SELECT id, duration FROM generation_versions WHERE generation_id = ? "
          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
          {generation_id});
      db.exec("UPDATE generation_versions SET is_default = 1 WHERE id = ?", {(*next)["id"]});
      db.exec("UPDATE generations SET duration = ? WHERE id = ?", {(*next)["duration"], generation_id});
    }
    // Clips on the removed take fall back to the default (the schema clears their take).
    fit_clips_to_takes(db, generation_id);
    out.outcome = VersionRemoval::removed;
  });
  return out;
}

// ---- the generation queue ---------------------------------------------------------------------------------

namespace {

QueuedGeneration queued_from_row(const DbRow& row) {
  QueuedGeneration g;
  g.id = row["id"];
  g.status = row["status"];
  g.source = row["source"];
  g.engine = row["engine"];
  g.text = row["text"];
  g.created_at = row["created_at"];
  g.profile_id = row["profile_id"];
  // Bad request text parses to a discarded value rather than throwing, so one damaged row does not
  // stop the queue from loading.
  g.request = json::parse(row["request"].get<std::string>(), nullptr, false);
  return g;
}

// Holds only the columns; each caller appends its own FROM and WHERE.
constexpr const char* kQueuedColumns = "SELECT id, status, source, engine, text, created_at, profile_id, request";

}  // namespace

void insert_queued_generation(Database& db, const NewQueuedGeneration& g) {
  db.exec(
      "INSERT INTO generations(id, profile_id, profile_name, text, language, engine, model_size, seed, instruct,"
      " status, source, request, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {g.id, g.profile_id, g.profile_name, g.text, g.language, g.engine, g.model_size, g.seed, g.instruct, g.status,
       g.source, g.request.dump(), now_iso()});
}

std::optional<QueuedGeneration> find_queued_generation(Database& db, const std::string& id) {
  auto row = db.query_one(std::string(kQueuedColumns) + " FROM generations WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return queued_from_row(*row);
}

std::vector<QueuedGeneration> unfinished_generations(Database& db) {
  std::vector<QueuedGeneration> out;
  for (const auto& row : db.query(std::string(kQueuedColumns) +
                                  " FROM generations WHERE status IN ('loading_model', 'generating') ORDER BY created_at"))
    out.push_back(queued_from_row(row));
  return out;
}

void set_generation_status(Database& db, const std::string& id, const std::string& status) {
  db.exec("UPDATE generations SET status = ? WHERE id = ?", {status, id});
}

void requeue_generation(Database& db, const std::string& id, const std::string& status, const json& request) {
  db.exec("UPDATE generations SET status = ?, error = NULL, completed_at = NULL, request = ? WHERE id = ?",
          {status, request.dump(), id});
}

void fail_generation(Database& db, const std::string& id, const std::string& error) {
  // The CASE keeps a generation that already has a take completed; error and completed_at are
  // written in both cases.
  db.exec(std::string("UPDATE generations SET status = CASE WHEN ") + kHasTake +
              " THEN 'completed' ELSE 'failed' END, error = ?, completed_at = ? WHERE id = ?",
          {error, now_iso(), id});
}

void complete_generation(Database& db, const std::string& id, double duration) {
  db.exec("UPDATE generations SET status = 'completed', error = NULL, duration = ?, completed_at = ? WHERE id = ?",
          {duration, now_iso(), id});
}

long long clean_take_count(Database& db, const std::string& generation_id) {
  auto count = db.query_one(
      "SELECT COUNT(*) AS n FROM generation_versions WHERE generation_id = ? AND "
      "(effects_chain IS NULL OR effects_chain = '[]')",
      {generation_id});
  // Takes whose effects_chain is NULL or the empty array '[]' count as clean; a missing row gives
  // 0.
  return count ? (*count)["n"].get<long long>() : 0;
}

// ---- files the records name ---------------------------------------------------------------------------------

namespace {

bool generation_tables_exist(Database& db) {
  auto tables = db.query_one(
      "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name IN ('generations', 'generation_versions')");
  // Both tables must exist; one alone still reads as not present.
  return tables && (*tables)["n"].get<long long>() == 2;
}

}  // namespace

StatusRepair repair_generation_status(Database& db) {
  StatusRepair out;
  // Without the tables the counts stay zero and nothing is touched.
  if (!generation_tables_exist(db)) return out;
  const std::string without_takes = std::string(" status = 'completed' AND NOT ") + kHasTake;
  db.transaction([&] {
    // Imports are deleted first; running the update first would turn them failed, and this delete,
    // which needs status completed, would then miss them.
    out.without_takes += db.exec("DELETE FROM generations WHERE source = 'import' AND" + without_takes);
    out.without_takes += db.exec("UPDATE generations SET status = 'failed', error = ?, completed_at = ? WHERE" +
                                     without_takes,
                                 {"Its audio was lost; generate it again", now_iso()});
    // The error stays: it is the failure of the last attempt, as one that fails now keeps it.
    out.with_takes = db.exec(std::string("UPDATE generations SET status = 'completed' WHERE status = 'failed' AND ") +
                             kHasTake);
  });
  return out;
}

std::optional<GenerationFiles> generation_files(Database& db) {
  if (!generation_tables_exist(db)) return std::nullopt;
  GenerationFiles out;
  for (const auto& row : db.query("SELECT audio_path FROM generation_versions"))
    if (row["audio_path"].is_string()) out.takes.insert(row["audio_path"].get<std::string>());
  for (const auto& row : db.query("SELECT id FROM generations"))
    if (row["id"].is_string()) out.generation_ids.insert(row["id"].get<std::string>());
  return out;
}

}  // namespace qm
