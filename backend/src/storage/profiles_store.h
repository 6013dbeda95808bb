// Writes to voice profiles and their audio samples. Their tables belong to the core schema, and the profile
// record the API answers is made in core_store (other areas read profiles through it); every other statement on
// profiles and samples is here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server.h"

namespace qm {

// Nullable text fields: none leaves the column as it is; a contained none stores NULL.
using NullableText = std::optional<std::optional<std::string>>;

struct NewProfile {
  std::string name;
  std::optional<std::string> description;
  std::string language;
  std::string voice_type = "cloned";
  std::optional<std::string> preset_engine, preset_voice_id, default_engine, personality;
  std::optional<std::string> effects_chain;  // JSON text of a checked chain
};
// A name is one voice: it is taken for a profile when another bears it, compared as the lookup below compares names
// (their case aside, in every script, as name_fold.h says; names are stored trimmed), so that a name picks one voice. A profile that bears
// the name already keeps it, even beside another of that name (stores from before names were kept apart), so such
// a pair can still be edited.
//
// The new id; none when the name is taken. The check is part of the statement that inserts, so that of two
// inserts of one name at once the second finds the first.
std::optional<std::string> insert_profile(Database& db, const NewProfile& p);
bool profile_exists(Database& db, const std::string& id);
// The profile with this id, else the one with this name (case aside).
std::optional<std::string> profile_id_by_id_or_name(Database& db, const std::string& id_or_name);
// Whether `name` is taken for the profile `for_id` (empty: a new profile). Inside a transaction, which holds the
// write lock from its start, the answer holds until the transaction ends; outside one, only as it is read.
bool profile_name_taken(Database& db, const std::string& name, const std::string& for_id = {});
std::optional<std::string> first_profile_id(Database& db);  // the oldest profile

// Only the fields given change; updated_at always moves on. False, and nothing changed, when the new name is taken
// (checked, as by insert_profile, in the statement that renames).
struct ProfileChanges {
  std::optional<std::string> name, language;
  NullableText description, default_engine, personality;
};
bool update_profile(Database& db, const std::string& id, const ProfileChanges& changes);
bool delete_profile(Database& db, const std::string& id);  // false when there was none
// `touch`: whether the change moves updated_at on (not while a profile is being imported).
void set_profile_avatar(Database& db, const std::string& id, const std::optional<std::string>& relative_path,
                        bool touch = true);
// Names another avatar (or none) and answers the one it named before, read in the same transaction, so that of two
// changes at once each removes only the file the other's row no longer names. `found` false: no such profile.
struct AvatarSwap {
  bool found = false;
  std::optional<std::string> previous;
};
AvatarSwap swap_profile_avatar(Database& db, const std::string& id, const std::optional<std::string>& relative_path);
void set_profile_effects(Database& db, const std::string& id, const std::optional<std::string>& chain_json);

struct StoredSample {
  std::string id, profile_id, audio_path, reference_text, created_at;
};
json sample_json(const StoredSample& s);  // ProfileSample
std::vector<StoredSample> profile_samples(Database& db, const std::string& profile_id);  // oldest first
std::optional<StoredSample> find_sample(Database& db, const std::string& id);
void insert_sample(Database& db, const std::string& id, const std::string& profile_id, const std::string& audio_path,
                   const std::string& reference_text);
bool set_sample_text(Database& db, const std::string& id, const std::string& reference_text);
void delete_sample(Database& db, const std::string& id);

// ---- the voice-traits cache ---------------------------------------------------------------------------------
// What a profile's samples say about its speaker, kept beside the profile with the key of the sample set it was
// made from (the profile_voice service computes both).
void migrate_profile_voices(Database& db);
struct StoredVoiceTraits {
  std::string samples_key;
  std::optional<double> f0_hz, syllables_per_sec;
};
std::optional<StoredVoiceTraits> stored_voice_traits(Database& db, const std::string& profile_id);
// Replaces the profile's traits; throws DbError when the profile is gone.
void store_voice_traits(Database& db, const std::string& profile_id, const StoredVoiceTraits& traits);

// ---- files the records name ---------------------------------------------------------------------------------
// Paths relative to the data directory. None before the tables exist, so that "no table yet" is never read as
// "no file is wanted".
struct ProfileFiles {
  std::set<std::string> samples;      // every sample's audio
  std::set<std::string> avatars;      // every avatar image
  std::set<std::string> profile_ids;  // every profile
};
std::optional<ProfileFiles> profile_files(Database& db);

}  // namespace qm
