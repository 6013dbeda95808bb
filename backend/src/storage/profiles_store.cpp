/*
 * Runs the SQL for voice profiles, their samples, their cached voice traits and the files their
 * rows name. Name uniqueness is kept by splicing kNameFreeFor into the very statement that writes
 * a name, with ?1 bound to the name and ?2 to the profile id, so the check and the write share one
 * write lock. Sample rows become StoredSample values through sample_from_row. The traits table is
 * created after the core schema because it references profiles.
 */
#include "profiles_store.h"

#include "core_store.h"

namespace qm {

namespace {

// The name ?1 is free for the profile ?2: it bears it already, or no other profile does, names compared as
// name_fold.h says. Checked inside the statement that writes the name, which holds the write lock from the check on
// (so does a transaction, from its start): no other writer can take the name between the check and the write.
constexpr const char* kNameFreeFor =
    "(EXISTS (SELECT 1 FROM profiles WHERE id = ?2 AND name = ?1 COLLATE FOLDED)"
    " OR NOT EXISTS (SELECT 1 FROM profiles WHERE name = ?1 COLLATE FOLDED AND id <> ?2))";

}  // namespace

// The name condition sits in the WHERE of an INSERT ... SELECT, so when it is false no row goes in
// and exec reports 0. The id is freshly made, so the first half of kNameFreeFor cannot match and
// the name must be borne by no profile at all. ?11 is bound once and fills both created_at and
// updated_at.
std::optional<std::string> insert_profile(Database& db, const NewProfile& p) {
  std::string id = new_id();
  std::int64_t added = db.exec(
      std::string("INSERT INTO profiles(name, id, description, language, voice_type, preset_engine, preset_voice_id,"
                  " default_engine, personality, effects_chain, created_at, updated_at)"
                  " SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11 WHERE ") +
          kNameFreeFor,
      {p.name, id, p.description, p.language, p.voice_type, p.preset_engine, p.preset_voice_id, p.default_engine,
       p.personality, p.effects_chain, now_iso()});
  if (added == 0) return std::nullopt;
  return id;
}

bool profile_exists(Database& db, const std::string& id) {
  return db.query_one("SELECT id FROM profiles WHERE id = ?", {id}).has_value();
}

std::optional<std::string> profile_id_by_id_or_name(Database& db, const std::string& id_or_name) {
  // ?1 is compared against both the id and the folded name, so one parameter serves both lookups.
  auto row = db.query_one("SELECT id FROM profiles WHERE id = ?1 OR name = ?1 COLLATE FOLDED LIMIT 1", {id_or_name});
  if (!row) return std::nullopt;
  return (*row)["id"].get<std::string>();
}

bool profile_name_taken(Database& db, const std::string& name, const std::string& for_id) {
  // A SELECT without FROM always yields one row, so the row is read without a check; taken is 1
  // when the name is not free for for_id.
  auto row = db.query_one(std::string("SELECT NOT ") + kNameFreeFor + " AS taken", {name, for_id});
  return (*row)["taken"].get<long long>() != 0;
}

std::optional<std::string> first_profile_id(Database& db) {
  // rowid breaks ties between profiles created at the same stamp, so the answer stays stable.
  auto row = db.query_one("SELECT id FROM profiles ORDER BY created_at, rowid LIMIT 1");
  if (!row) return std::nullopt;
  return (*row)["id"].get<std::string>();
}

bool update_profile(Database& db, const std::string& id, const ProfileChanges& c) {
  bool named = true;
  db.transaction([&] {
    // The name first: a name taken changes nothing else (see kNameFreeFor).
    if (c.name && db.exec(std::string("UPDATE profiles SET name = ?1 WHERE id = ?2 AND ") + kNameFreeFor,
                          {*c.name, id}) == 0 &&
        profile_exists(db, id)) {
      // The rename matched no row although the profile exists, so the name is taken. Returning
      // from the lambda here leaves every other field and updated_at as they were.
      named = false;
      return;
    }
    // *c.description is itself optional, so an empty inner value writes NULL. When the profile
    // does not exist, these updates match no row and the call still answers true.
    if (c.description) db.exec("UPDATE profiles SET description = ? WHERE id = ?", {*c.description, id});
    if (c.language) db.exec("UPDATE profiles SET language = ? WHERE id = ?", {*c.language, id});
    if (c.default_engine) db.exec("UPDATE profiles SET default_engine = ? WHERE id = ?", {*c.default_engine, id});
    if (c.personality) db.exec("UPDATE profiles SET personality = ? WHERE id = ?", {*c.personality, id});
    // Runs whenever the name check passes, even when no field was given.
    db.exec("UPDATE profiles SET updated_at = ? WHERE id = ?", {now_iso(), id});
  });
  return named;
}

bool delete_profile(Database& db, const std::string& id) {
  return db.exec("DELETE FROM profiles WHERE id = ?", {id}) > 0;
}

void set_profile_avatar(Database& db, const std::string& id, const std::optional<std::string>& relative_path,
                        bool touch) {
  // With touch false, updated_at keeps its old value.
  if (touch)
    db.exec("UPDATE profiles SET avatar_path = ?, updated_at = ? WHERE id = ?", {relative_path, now_iso(), id});
  else
    db.exec("UPDATE profiles SET avatar_path = ? WHERE id = ?", {relative_path, id});
}

AvatarSwap swap_profile_avatar(Database& db, const std::string& id, const std::optional<std::string>& relative_path) {
  AvatarSwap swap;
  db.transaction([&] {
    // The read and the write share one transaction, so the previous path answered is exactly the
    // one this write replaced.
    auto row = db.query_one("SELECT avatar_path FROM profiles WHERE id = ?", {id});
    if (!row) return;
    swap.found = true;
    // A NULL avatar_path leaves previous empty.
    if ((*row)["avatar_path"].is_string()) swap.previous = (*row)["avatar_path"].get<std::string>();
    // Uses the default touch, so updated_at moves on as well.
    set_profile_avatar(db, id, relative_path);
  });
  return swap;
}

void set_profile_effects(Database& db, const std::string& id, const std::optional<std::string>& chain_json) {
  db.exec("UPDATE profiles SET effects_chain = ?, updated_at = ? WHERE id = ?", {chain_json, now_iso(), id});
}

namespace {

StoredSample sample_from_row(const DbRow& row) {
  // The columns map by position to id, profile_id, audio_path, reference_text and created_at.
  return {row["id"], row["profile_id"], row["audio_path"], row["reference_text"], row["created_at"]};
}

}  // namespace

json sample_json(const StoredSample& s) {
  // audio_path stays out of the JSON answer; only the stored row carries it.
  return {{"id", s.id}, {"profile_id", s.profile_id}, {"reference_text", s.reference_text}, {"created_at", s.created_at}};
}

std::vector<StoredSample> profile_samples(Database& db, const std::string& profile_id) {
  std::vector<StoredSample> out;
  // rowid puts samples created at the same stamp in insertion order.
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

// ---- the voice-traits cache ---------------------------------------------------------------------------------

void migrate_profile_voices(Database& db) {
  // Runs first because profile_voice_traits references profiles(id); ON DELETE CASCADE then drops
  // cached traits together with their profile.
  migrate_core(db);  // the profiles this table belongs to
  db.migrate("profile_voices", {
      "CREATE TABLE profile_voice_traits ("
      " profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE, samples_key TEXT NOT NULL,"
      " f0_hz REAL, syllables_per_sec REAL, analysed_at TEXT NOT NULL)",
  });
}

namespace {

std::optional<double> number(const json& v) {
  // A NULL column (no value measured) comes back as none instead of failing get<double>.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

std::optional<StoredVoiceTraits> stored_voice_traits(Database& db, const std::string& profile_id) {
  auto row = db.query_one("SELECT * FROM profile_voice_traits WHERE profile_id = ?", {profile_id});
  // A row without a text samples_key counts as no cache.
  if (!row || !(*row)["samples_key"].is_string()) return std::nullopt;
  return StoredVoiceTraits{(*row)["samples_key"], number((*row)["f0_hz"]), number((*row)["syllables_per_sec"])};
}

void store_voice_traits(Database& db, const std::string& profile_id, const StoredVoiceTraits& traits) {
  // Keeps one row per profile: a second store replaces the key, both values and analysed_at in
  // place.
  db.exec(
      "INSERT INTO profile_voice_traits(profile_id, samples_key, f0_hz, syllables_per_sec, analysed_at)"
      " VALUES(?,?,?,?,?) ON CONFLICT(profile_id) DO UPDATE SET samples_key = excluded.samples_key,"
      " f0_hz = excluded.f0_hz, syllables_per_sec = excluded.syllables_per_sec, analysed_at = excluded.analysed_at",
      {profile_id, traits.samples_key, traits.f0_hz, traits.syllables_per_sec, now_iso()});
}

// ---- files the records name ---------------------------------------------------------------------------------

std::optional<ProfileFiles> profile_files(Database& db) {
  auto tables = db.query_one(
      "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name IN ('profiles', 'profile_samples')");
  // COUNT always yields one row; anything but 2 means one of the two tables is missing.
  if ((*tables)["n"].get<long long>() != 2) return std::nullopt;
  ProfileFiles out;
  for (const auto& row : db.query("SELECT audio_path FROM profile_samples"))
    if (row["audio_path"].is_string()) out.samples.insert(row["audio_path"].get<std::string>());
  for (const auto& row : db.query("SELECT id, avatar_path FROM profiles")) {
    // Non-text ids and avatar paths are likewise left out of their sets.
    if (row["id"].is_string()) out.profile_ids.insert(row["id"].get<std::string>());
    if (row["avatar_path"].is_string()) out.avatars.insert(row["avatar_path"].get<std::string>());
  }
  return out;
}

}  // namespace qm
