// Storage of agent bindings: which voice an MCP client speaks with, and when the client was last seen.
#pragma once

#include <optional>
#include <string>

#include "server.h"

namespace qm {

void migrate_mcp(Database& db);

// {items: [McpBinding]} in the order the bindings were made.
json list_mcp_bindings(Database& db);
// Creates or replaces the binding of `client_id` (label and voice; last_seen_at is kept). Returns the record.
json upsert_mcp_binding(Database& db, const std::string& client_id, const std::optional<std::string>& label,
                        const std::optional<std::string>& profile_id);
bool delete_mcp_binding(Database& db, const std::string& client_id);
// Stamps the client as seen now, creating its binding (no label, default voice) on first contact.
void touch_mcp_client(Database& db, const std::string& client_id);
// The voice bound to a client, when it has a binding with a voice.
std::optional<std::string> bound_profile(Database& db, const std::string& client_id);

}  // namespace qm
