// Storage of captures (dictations, recordings and transcribed files): schema and the record shape the API answers.
#pragma once

#include <string>

#include "server.h"

namespace qm {

void migrate_captures(Database& db);

json capture_json(const DbRow& row);                           // Capture
DbRow require_capture(Database& db, const std::string& id);    // 404 when missing
// {items: [Capture], total}: newest first.
json list_captures(Database& db, long long limit, long long offset);

}  // namespace qm
