// Storage of the saved effect presets (the built-in ones live in code): schema and the record shape the API
// answers.
#pragma once

#include <optional>
#include <string>

#include "server.h"

namespace qm {

void migrate_effects(Database& db);

// Saved presets as EffectPreset records (is_builtin false), oldest first.
json list_user_presets(Database& db);
std::optional<json> find_user_preset(Database& db, const std::string& id);
// The chain is stored as given (already checked against the catalogue). Each answers the stored record.
json insert_user_preset(Database& db, const std::string& name, const std::optional<std::string>& description,
                        const json& chain);
json update_user_preset(Database& db, const std::string& id, const std::string& name,
                        const std::optional<std::string>& description, const json& chain);
void delete_user_preset(Database& db, const std::string& id);

}  // namespace qm
