#include "mcp_store.h"

namespace qm {

namespace {

json binding_json(const DbRow& row) {
  return {{"client_id", row["client_id"]},
          {"label", row["label"]},
          {"profile_id", row["profile_id"]},
          {"last_seen_at", row["last_seen_at"]},
          {"created_at", row["created_at"]}};
}

}  // namespace

void migrate_mcp(Database& db) {
  db.migrate("mcp", {"CREATE TABLE mcp_bindings ("
                     " client_id TEXT PRIMARY KEY,"
                     " label TEXT,"
                     " profile_id TEXT,"
                     " last_seen_at TEXT,"
                     " created_at TEXT NOT NULL)"});
}

json list_mcp_bindings(Database& db) {
  json items = json::array();
  for (const auto& row : db.query("SELECT * FROM mcp_bindings ORDER BY created_at, client_id"))
    items.push_back(binding_json(row));
  return {{"items", items}};
}

json upsert_mcp_binding(Database& db, const std::string& client_id, const std::optional<std::string>& label,
                        const std::optional<std::string>& profile_id) {
  db.exec("INSERT INTO mcp_bindings(client_id, label, profile_id, last_seen_at, created_at)"
          " VALUES(?, ?, ?, NULL, ?) ON CONFLICT(client_id) DO UPDATE SET label = excluded.label,"
          " profile_id = excluded.profile_id",
          {client_id, label, profile_id, now_iso()});
  return binding_json(*db.query_one("SELECT * FROM mcp_bindings WHERE client_id = ?", {client_id}));
}

bool delete_mcp_binding(Database& db, const std::string& client_id) {
  return db.exec("DELETE FROM mcp_bindings WHERE client_id = ?", {client_id}) > 0;
}

void touch_mcp_client(Database& db, const std::string& client_id) {
  std::string now = now_iso();
  db.exec("INSERT INTO mcp_bindings(client_id, label, profile_id, last_seen_at, created_at) VALUES(?, NULL, NULL, ?, ?) "
          "ON CONFLICT(client_id) DO UPDATE SET last_seen_at = excluded.last_seen_at",
          {client_id, now, now});
}

std::optional<std::string> bound_profile(Database& db, const std::string& client_id) {
  auto row = db.query_one("SELECT profile_id FROM mcp_bindings WHERE client_id = ?", {client_id});
  if (!row || !(*row)["profile_id"].is_string()) return std::nullopt;
  return (*row)["profile_id"].get<std::string>();
}

}  // namespace qm
