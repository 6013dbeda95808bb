// Storage of the core records (profiles, samples, generations and their versions, output channels): schema,
// record shapes as the API answers them, and file locations under the data directory. Other areas read
// generations and versions through these functions; the channel statements are in channels_store.
#pragma once

#include <optional>
#include <string>

#include "audio_io.h"
#include "server.h"

namespace qm {

void migrate_core(Database& db);

// Stored paths are relative to the data directory, so the folder can move as a whole.
fs::path data_path(const ServerContext& ctx, const std::string& relative);

// ---- records ---------------------------------------------------------------------------------------------
json profile_record(ServerContext& ctx, const DbRow& row);               // VoiceProfile
std::optional<json> find_profile(ServerContext& ctx, const std::string& id);
json require_profile(ServerContext& ctx, const std::string& id);         // 404 when missing
json list_profiles(ServerContext& ctx);                                  // every VoiceProfile, oldest first
json version_record(const DbRow& row);                                   // GenerationVersion
json generation_record(ServerContext& ctx, const DbRow& row);            // Generation with versions
std::optional<json> find_generation(ServerContext& ctx, const std::string& id);
json require_generation(ServerContext& ctx, const std::string& id);      // 404 when missing

// ---- versions --------------------------------------------------------------------------------------------
struct NewVersion {
  std::string generation_id;
  std::string label;
  json effects_chain = json::array();      // empty for a clean take
  std::optional<std::string> source_version_id;
  bool set_default = true;
};
// A take's audio file, written whole (and synced) before any record names it.
struct StoredTake {
  std::string id;          // the version id the record will carry
  std::string audio_path;  // relative to the data directory
  double duration = 0;
};
StoredTake store_take_audio(ServerContext& ctx, const std::string& generation_id, const AudioBuffer& audio);
// The same for audio in a file (an upload), decoded into the take a block at a time (see write_wav_file_from).
StoredTake store_take_file(ServerContext& ctx, const std::string& generation_id, const fs::path& source,
                           const AudioLimits& limits);
// Records a stored take as a version (in the caller's transaction when there is one; a savepoint then). Returns
// the GenerationVersion record; 404 when the generation is gone. The file stays the caller's to remove on failure.
json record_generation_version(ServerContext& ctx, const NewVersion& version, const StoredTake& take);
// Writes the audio under generations/<id>/ and records the version (and, with set_default, makes it the only
// default and updates the generation's duration). Returns the GenerationVersion record.
json add_generation_version(ServerContext& ctx, const NewVersion& version, const AudioBuffer& audio);
// The default version's audio file of a generation, if any.
std::optional<fs::path> default_version_audio(ServerContext& ctx, const std::string& generation_id);
std::optional<fs::path> version_audio(ServerContext& ctx, const std::string& version_id);

}  // namespace qm
