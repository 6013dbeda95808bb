/*
 * Reads and writes the channels table and the channel_profiles link table. Each channel row
 * becomes its API record: the device list is parsed from stored JSON, and the linked profile ids
 * come back in position order. The default channel is created on first request, in a transaction
 * that holds the check and the insert together. The two set_ functions replace one side of the
 * link table wholesale. Each checks every referenced id before deleting anything, so a 404 leaves
 * the links as they were.
 */
#include "channels_store.h"

namespace qm {

namespace {

json channel_record(Database& db, const DbRow& row) {
  // Parsed without throwing: text that is malformed or is not a JSON array becomes an empty list
  // instead of failing the whole record.
  json devices = json::parse(row["device_ids"].get<std::string>(), nullptr, false);
  if (!devices.is_array()) devices = json::array();
  json profiles = json::array();
  // One extra query per channel. Ordering by position keeps the order set_channel_profiles stored.
  for (auto& r : db.query("SELECT profile_id FROM channel_profiles WHERE channel_id = ? ORDER BY position",
                          {row["id"].get<std::string>()}))
    profiles.push_back(r["profile_id"]);
  return {{"id", row["id"]},
          {"name", row["name"]},
          {"device_ids", devices},
          {"is_default", row["is_default"].get<std::int64_t>() != 0},
          {"profile_ids", profiles},
          {"created_at", row["created_at"]}};
}

}  // namespace

std::optional<json> find_channel(Database& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM channels WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return channel_record(db, *row);
}

json list_channels(Database& db) {
  json list = json::array();
  // is_default DESC puts the default channel first, and rowid breaks ties between channels created
  // with the same timestamp.
  for (auto& row : db.query("SELECT * FROM channels ORDER BY is_default DESC, created_at, rowid"))
    list.push_back(channel_record(db, row));
  return list;
}

std::string default_channel_id(Database& db) {
  std::string id;
  // The lookup and the insert share one transaction, so two callers cannot both find no default
  // and each insert one.
  db.transaction([&] {
    auto row = db.query_one("SELECT id FROM channels WHERE is_default = 1 LIMIT 1");
    if (row) {
      id = (*row)["id"];
      return;
    }
    id = new_id();
    db.exec("INSERT INTO channels(id, name, device_ids, is_default, created_at) VALUES(?, ?, '[]', 1, ?)",
            {id, "Default", now_iso()});
  });
  return id;
}

std::string insert_channel(Database& db, const std::string& name, const std::vector<std::string>& device_ids) {
  std::string id = new_id();
  db.exec("INSERT INTO channels(id, name, device_ids, is_default, created_at) VALUES(?,?,?,0,?)",
          {id, name, json(device_ids).dump(), now_iso()});
  return id;
}

void rename_channel(Database& db, const std::string& id, const std::string& name) {
  db.exec("UPDATE channels SET name = ? WHERE id = ?", {name, id});
}

void set_channel_devices(Database& db, const std::string& id, const std::vector<std::string>& device_ids) {
  db.exec("UPDATE channels SET device_ids = ? WHERE id = ?", {json(device_ids).dump(), id});
}

bool delete_channel(Database& db, const std::string& id) {
  // A count of 0 means no row had that id. The channel's link rows go with it through ON DELETE
  // CASCADE.
  return db.exec("DELETE FROM channels WHERE id = ?", {id}) > 0;
}

void set_channel_profiles(Database& db, const std::string& channel_id, const std::vector<std::string>& profile_ids) {
  db.transaction([&] {
    for (auto& p : profile_ids)
      if (!db.query_one("SELECT id FROM profiles WHERE id = ?", {p})) not_found("Profile '" + p + "'");
    db.exec("DELETE FROM channel_profiles WHERE channel_id = ?", {channel_id});
    // Positions follow argument order: [b, a] stores b at 0 and a at 1.
    int pos = 0;
    for (auto& p : profile_ids)
      db.exec("INSERT INTO channel_profiles(channel_id, profile_id, position) VALUES(?,?,?)", {channel_id, p, pos++});
  });
}

void set_profile_channels(Database& db, const std::string& profile_id, const std::vector<std::string>& channel_ids) {
  db.transaction([&] {
    for (auto& c : channel_ids)
      if (!db.query_one("SELECT id FROM channels WHERE id = ?", {c})) not_found("Channel '" + c + "'");
    db.exec("DELETE FROM channel_profiles WHERE profile_id = ?", {profile_id});
    // The position is the channel's row count after the delete, so this voice is appended at the
    // end. For example, a channel holding 3 voices gets it at position 3.
    for (auto& c : channel_ids)
      db.exec(
          "INSERT INTO channel_profiles(channel_id, profile_id, position) VALUES(?, ?, "
          "(SELECT COUNT(*) FROM channel_profiles WHERE channel_id = ?))",
          {c, profile_id, c});
  });
}

std::vector<std::string> profile_channel_ids(Database& db, const std::string& profile_id) {
  std::vector<std::string> ids;
  // The join drops link rows whose channel is gone, and the ORDER BY matches list_channels, so the
  // default comes first.
  for (auto& row : db.query("SELECT cp.channel_id FROM channel_profiles cp JOIN channels c ON c.id = cp.channel_id "
                            "WHERE cp.profile_id = ? ORDER BY c.is_default DESC, c.created_at, c.rowid",
                            {profile_id}))
    ids.push_back(row["channel_id"]);
  return ids;
}

}  // namespace qm
