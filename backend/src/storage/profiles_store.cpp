#include "profiles_store.h"

namespace qm {

std::string insert_profile(Database& db, const NewProfile& p) {
  std::string id = new_id();
  std::string now = now_iso();
  db.exec(
      "INSERT INTO profiles(id, name, description, language, voice_type, preset_engine, preset_voice_id,"
      " default_engine, personality, effects_chain, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
      {id, p.name, p.description, p.language, p.voice_type, p.preset_engine, p.preset_voice_id, p.default_engine,
       p.personality, p.effects_chain, now, now});
  return id;
}

bool profile_exists(Database& db, const std::string& id) {
  return db.query_one("SELECT id FROM profiles WHERE id = ?", {id}).has_value();
}

void update_profile(Database& db, const std::string& id, const ProfileChanges& c) {
  db.transaction([&] {
    if (c.name) db.exec("UPDATE profiles SET name = ? WHERE id = ?", {*c.name, id});
    if (c.description) db.exec("UPDATE profiles SET description = ? WHERE id = ?", {*c.description, id});
    if (c.language) db.exec("UPDATE profiles SET language = ? WHERE id = ?", {*c.language, id});
    if (c.default_engine) db.exec("UPDATE profiles SET default_engine = ? WHERE id = ?", {*c.default_engine, id});
    if (c.personality) db.exec("UPDATE profiles SET personality = ? WHERE id = ?", {*c.personality, id});
    db.exec("UPDATE profiles SET updated_at = ? WHERE id = ?", {now_iso(), id});
  });
}

bool delete_profile(Database& db, const std::string& id) {
  return db.exec("DELETE FROM profiles WHERE id = ?", {id}) > 0;
}

void set_profile_avatar(Database& db, const std::string& id, const std::optional<std::string>& relative_path,
                        bool touch) {
  if (touch)
    db.exec("UPDATE profiles SET avatar_path = ?, updated_at = ? WHERE id = ?", {relative_path, now_iso(), id});
  else
    db.exec("UPDATE profiles SET avatar_path = ? WHERE id = ?", {relative_path, id});
}

void set_profile_effects(Database& db, const std::string& id, const std::optional<std::string>& chain_json) {
  db.exec("UPDATE profiles SET effects_chain = ?, updated_at = ? WHERE id = ?", {chain_json, now_iso(), id});
}

namespace {

StoredSample sample_from_row(const DbRow& row) {
  return {row["id"], row["profile_id"], row["audio_path"], row["reference_text"], row["created_at"]};
}

}  // namespace

json sample_json(const StoredSample& s) {
  return {{"id", s.id}, {"profile_id", s.profile_id}, {"reference_text", s.reference_text}, {"created_at", s.created_at}};
}

std::vector<StoredSample> profile_samples(Database& db, const std::string& profile_id) {
  std::vector<StoredSample> out;
  for (auto& row :
       db.query("SELECT * FROM profile_samples WHERE profile_id = ? ORDER BY created_at, rowid", {profile_id}))
    out.push_back(sample_from_row(row));
  return out;
}

std::optional<StoredSample> find_sample(Database& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM profile_samples WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return sample_from_row(*row);
}

void insert_sample(Database& db, const std::string& id, const std::string& profile_id, const std::string& audio_path,
                   const std::string& reference_text) {
  db.exec("INSERT INTO profile_samples(id, profile_id, audio_path, reference_text, created_at) VALUES(?,?,?,?,?)",
          {id, profile_id, audio_path, reference_text, now_iso()});
}

bool set_sample_text(Database& db, const std::string& id, const std::string& reference_text) {
  return db.exec("UPDATE profile_samples SET reference_text = ? WHERE id = ?", {reference_text, id}) > 0;
}

void delete_sample(Database& db, const std::string& id) { db.exec("DELETE FROM profile_samples WHERE id = ?", {id}); }

}  // namespace qm
