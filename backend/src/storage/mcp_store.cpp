/*
 * Keeps track of MCP clients in two places. Bound clients live in the mcp_bindings table, keyed by
 * client id. Clients seen but not bound sit only in the in-memory map of UnboundClients, guarded
 * by its mutex. touch_mcp_client sends each sighting to one place or the other, and
 * upsert_mcp_binding moves a client from memory into the table, carrying its last sighting with
 * it. list_mcp_bindings answers both sets as one list, table rows first.
 */
#include "mcp_store.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace qm {

namespace {

// Null columns, such as a binding made without label or voice, come through as JSON null.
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

// The caller must hold mu_. Drops each sighting stamped more than kKeptFor (24 hours) ago,
// measured on the steady clock so that changes to the wall clock neither expire nor revive
// entries.
void UnboundClients::expire_locked() {
  auto cutoff = std::chrono::steady_clock::now() - kKeptFor;
  std::erase_if(seen_, [&](const auto& entry) { return entry.second.at < cutoff; });
}

void UnboundClients::seen(const std::string& client_id, const std::string& when) {
  std::lock_guard lock(mu_);
  expire_locked();
  auto now = std::chrono::steady_clock::now();
  if (auto it = seen_.find(client_id); it != seen_.end()) {
    it->second.last_seen = when;
    it->second.at = now;
    return;
  }
  // At capacity (32 entries), a new id evicts the entry whose last sighting is oldest, so a stream
  // of fresh ids never grows the map past kCapacity.
  if (seen_.size() >= kCapacity) {
    auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    seen_.erase(oldest);
  }
  // On a first sighting, first_seen and last_seen both start at `when`; later sightings move only
  // last_seen and the steady stamp.
  seen_.emplace(client_id, Sighting{when, when, now});
}

std::optional<UnboundClients::Sighting> UnboundClients::find(const std::string& client_id) {
  std::lock_guard lock(mu_);
  expire_locked();
  auto it = seen_.find(client_id);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

// Does not sweep expired entries first, so an entry past its time but not yet swept still counts
// as held.
bool UnboundClients::forget(const std::string& client_id) {
  std::lock_guard lock(mu_);
  return seen_.erase(client_id) > 0;
}

json UnboundClients::items() {
  std::lock_guard lock(mu_);
  expire_locked();
  // The pointers into seen_ stay valid only while mu_ is held, and they are all read before the
  // lock is released on return.
  std::vector<std::pair<std::string, const Sighting*>> order;
  for (const auto& [id, s] : seen_) order.emplace_back(id, &s);
  // ISO texts sort as times, so the oldest first sighting comes first; the id breaks ties between
  // clients first seen at the same stamp.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->first_seen, a.first) < std::tie(b.second->first_seen, b.first);
  });
  json items = json::array();
  for (const auto& [id, s] : order)
    items.push_back({{"client_id", id},
                     {"label", nullptr},
                     {"profile_id", nullptr},
                     {"last_seen_at", s->last_seen},
                     {"created_at", s->first_seen}});
  return items;
}

json list_mcp_bindings(Database& db, UnboundClients& unbound) {
  json items = json::array();
  for (const auto& row : db.query("SELECT * FROM mcp_bindings ORDER BY created_at, client_id"))
    items.push_back(binding_json(row));
  // Unbound clients follow every bound one, whatever their times.
  for (auto& item : unbound.items()) items.push_back(std::move(item));
  return {{"items", items}};
}

json upsert_mcp_binding(Database& db, UnboundClients& unbound, const std::string& client_id,
                        const std::optional<std::string>& label, const std::optional<std::string>& profile_id) {
  // The sighting leaves the list of unbound clients only once the binding that keeps it is committed: a failed
  // write leaves the client listed, and a retry still has its last_seen_at.
  std::optional<std::string> last_seen;
  // Read before the transaction. With no sighting kept, a new binding starts with a NULL
  // last_seen_at.
  if (auto sighting = unbound.find(client_id)) last_seen = sighting->last_seen;
  json binding;
  // Read back before the commit: once it is in, a concurrent delete may take the row away.
  db.transaction([&] {
    // On conflict only label and profile_id change, so an existing binding keeps its last_seen_at
    // and created_at, and the sighting read above matters only on creation.
    db.exec("INSERT INTO mcp_bindings(client_id, label, profile_id, last_seen_at, created_at)"
            " VALUES(?, ?, ?, ?, ?) ON CONFLICT(client_id) DO UPDATE SET label = excluded.label,"
            " profile_id = excluded.profile_id",
            {client_id, label, profile_id, last_seen, now_iso()});
    binding = binding_json(*db.query_one("SELECT * FROM mcp_bindings WHERE client_id = ?", {client_id}));
  });
  unbound.forget(client_id);
  return binding;
}

bool delete_mcp_binding(Database& db, UnboundClients& unbound, const std::string& client_id) {
  bool bound = db.exec("DELETE FROM mcp_bindings WHERE client_id = ?", {client_id}) > 0;
  // forget is evaluated first, so the memory entry is dropped even when a row was deleted; the
  // answer is true when either place held the client.
  return unbound.forget(client_id) || bound;
}

bool touch_mcp_client(Database& db, UnboundClients& unbound, const std::string& client_id) {
  std::string now = now_iso();
  // A bound client is stamped in its row and the call answers false; only when no row matched does
  // the sighting go to memory.
  if (db.exec("UPDATE mcp_bindings SET last_seen_at = ? WHERE client_id = ?", {now, client_id}) > 0) return false;
  unbound.seen(client_id, now);
  return true;
}

std::optional<std::string> bound_profile(Database& db, const std::string& client_id) {
  auto row = db.query_one("SELECT profile_id FROM mcp_bindings WHERE client_id = ?", {client_id});
  // A binding whose profile_id is NULL answers none, as no binding does.
  if (!row || !(*row)["profile_id"].is_string()) return std::nullopt;
  return (*row)["profile_id"].get<std::string>();
}

}  // namespace qm
