// The settings records the backend keeps for the interface: capture settings and generation settings. Each is
// stored whole; reading lays the stored record over the defaults, so a field added later still reads its
// default. Updates carry only the fields that change and answer the whole record.
#pragma once

#include <nlohmann/json.hpp>

#include "db.h"

namespace qm {

nlohmann::json default_capture_settings();
nlohmann::json default_generation_settings();

nlohmann::json load_capture_settings(Database& db);
nlohmann::json load_generation_settings(Database& db);

// Validate every field of `patch` first (HttpError 422 on an unknown field or a wrong type or value), then
// store the merged record in one statement and return it.
nlohmann::json update_capture_settings(Database& db, const nlohmann::json& patch);
nlohmann::json update_generation_settings(Database& db, const nlohmann::json& patch);

void migrate_settings(Database& db);

}  // namespace qm
