// Storage of agent bindings: which voice an MCP client speaks with, and when the client was last seen.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server.h"

namespace qm {

void migrate_mcp(Database& db);

// Clients seen on the MCP endpoint that the user has not bound. Any caller can send any client id, so these are
// never written down: the most recent few are kept in memory for a day, long enough for the user to see a new
// agent in the list and bind it.
class UnboundClients {
 public:
  static constexpr size_t kCapacity = 32;
  static constexpr std::chrono::hours kKeptFor{24};

  struct Sighting {
    std::string first_seen, last_seen;  // ISO texts, as the bindings store them
    std::chrono::steady_clock::time_point at;
  };

  void seen(const std::string& client_id, const std::string& when);
  // The client's sighting, for the binding the user is making (forgotten once that is stored).
  std::optional<Sighting> find(const std::string& client_id);
  bool forget(const std::string& client_id);
  // McpBinding records (no label, default voice), first seen first.
  json items();

 private:
  void expire_locked();
  std::mutex mu_;
  std::map<std::string, Sighting> seen_;
};

// {items: [McpBinding]}: the bindings in the order they were made, then the unbound clients seen lately.
json list_mcp_bindings(Database& db, UnboundClients& unbound);
// Creates or replaces the binding of `client_id` (label and voice; last_seen_at is kept, or on creation taken from
// `unbound`). Returns the record.
json upsert_mcp_binding(Database& db, UnboundClients& unbound, const std::string& client_id,
                        const std::optional<std::string>& label, const std::optional<std::string>& profile_id);
// Removes the binding, or the unbound client from the list; false when neither was there.
bool delete_mcp_binding(Database& db, UnboundClients& unbound, const std::string& client_id);
// Stamps the client as seen now: in its binding when it has one, else among the unbound clients. True in the second
// case, which no write of the database announces.
bool touch_mcp_client(Database& db, UnboundClients& unbound, const std::string& client_id);
// The voice bound to a client, when it has a binding with a voice.
std::optional<std::string> bound_profile(Database& db, const std::string& client_id);

}  // namespace qm
