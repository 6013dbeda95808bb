/*
 * Stores user-saved effect presets in one table owned by the "effects" migration area and turns
 * each row into the record the API answers. Every read goes through preset_record, which decodes
 * the stored chain and marks the preset as not built in, and the insert and update functions read
 * the row back through find_user_preset so they answer what was actually stored.
 */
#include "effects_store.h"

namespace qm {

void migrate_effects(Database& db) {
  // The single statement is version 1 of the "effects" area, so it runs once per database.
  db.migrate("effects", {
      "CREATE TABLE effect_presets ("
      " id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, effects_chain TEXT NOT NULL,"
      " created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
  });
}

namespace {

json preset_record(const DbRow& row) {
  // Parsing without exceptions yields a discarded value on bad text; with the array check below,
  // an unreadable or non-array chain comes back as [] instead of failing the whole list.
  json chain = json::parse(row["effects_chain"].get<std::string>(), nullptr, false);
  return {{"id", row["id"]},
          {"name", row["name"]},
          {"description", row["description"]},
          {"effects_chain", chain.is_array() ? chain : json::array()},
          {"is_builtin", false},
          {"created_at", row["created_at"]},
          {"updated_at", row["updated_at"]}};
}

}  // namespace

json list_user_presets(Database& db) {
  json out = json::array();
  // rowid breaks ties between presets saved within the same created_at timestamp, keeping the
  // order stable.
  for (const auto& row : db.query("SELECT * FROM effect_presets ORDER BY created_at, rowid"))
    out.push_back(preset_record(row));
  return out;
}

std::optional<json> find_user_preset(Database& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM effect_presets WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return preset_record(*row);
}

json insert_user_preset(Database& db, const std::string& name, const std::optional<std::string>& description,
                        const json& chain) {
  const std::string id = new_id();
  // One timestamp fills both created_at and updated_at, so a new preset shows as never edited.
  const std::string now = now_iso();
  db.exec("INSERT INTO effect_presets(id, name, description, effects_chain, created_at, updated_at)"
          " VALUES(?, ?, ?, ?, ?, ?)",
          {id, name, description, chain.dump(), now, now});
  return *find_user_preset(db, id);
}

json update_user_preset(Database& db, const std::string& id, const std::string& name,
                        const std::optional<std::string>& description, const json& chain) {
  db.exec("UPDATE effect_presets SET name = ?, description = ?, effects_chain = ?, updated_at = ? WHERE id = ?",
          {name, description, chain.dump(), now_iso(), id});
  auto record = find_user_preset(db, id);
  // An update of an unknown id changes no row, so the read-back is what detects it.
  if (!record) not_found("Preset");
  return *record;
}

void delete_user_preset(Database& db, const std::string& id) {
  // Deleting an id that does not exist changes nothing and reports nothing.
  db.exec("DELETE FROM effect_presets WHERE id = ?", {id});
}

}  // namespace qm
