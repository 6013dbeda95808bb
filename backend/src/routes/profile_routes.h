// The parts of the voice-profile routes, which profiles_routes.cpp registers in the order the route table needs:
// the fields and names every part reads (profile_fields.cpp), a profile's files, its samples and its picture
// (profile_files_routes.cpp), and its archives (profile_archive_routes.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "audio_io.h"
#include "profiles_store.h"
#include "routes.h"

namespace qm::profile_routes {

constexpr std::size_t kMaxNameLength = 100;

// Validated profile fields from a create or update body. `partial`: absent fields stay unset.
struct ProfileFields {
  std::optional<std::string> name, language, voice_type, preset_engine, preset_voice_id;
  std::optional<std::optional<std::string>> description, default_engine, personality;
};

// 422 when `value` has more than `max` characters.
void check_length(const std::string& field, const std::string& value, size_t max);

// The image kinds the interface offers; recognised by content, not by the declared type.
std::optional<std::pair<std::string, std::string>> image_kind(const std::string& bytes);

// The type of a stored picture, by its file's extension.
std::string content_type_for(const std::string& path);

// A field that may be absent (nothing), null (an empty optional) or text.
std::optional<std::optional<std::string>> nullable_text(const json& body, const std::string& field);

ProfileFields read_profile_fields(const json& body, bool partial);

// 409: another voice bears the name (profiles_store.h).
[[noreturn]] void refuse_taken_name(const std::string& name);

// An imported voice keeps its name when it is free, else takes the first free "Name (2)", "Name (3)"… (an archive
// has no other name to offer, and refusing it would leave the user nothing to change). A number the name already
// ends with is counted on rather than doubled; the name is cut to leave the number room within the length limit.
std::string free_profile_name(Database& db, const std::string& name);

// The record to insert for the fields (and a checked effect chain, as JSON text).
NewProfile new_profile(const ProfileFields& f, const std::optional<std::string>& effects);

// Stores a sample (any format libsndfile reads) as WAV; 400 when it is not audio. `store` decodes it, within the
// limits it is given, into the WAV file it is given.
std::string store_sample_audio(ServerContext& ctx, const std::string& profile_id, const std::string& sample_id,
                               const std::function<void(const fs::path&, const AudioLimits&)>& store);

// Removes a file or folder, leaving one that cannot be removed to the start-up sweep.
void remove_quietly(const fs::path& p);

// ---- handlers: a profile's files (profile_files_routes.cpp) ---------------------------------------------------
void put_sample(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
void delete_sample_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_profile_samples(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
void post_profile_sample(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                         httplib::Response& res);
void get_profile_avatar(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
void post_profile_avatar(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                         httplib::Response& res);
void delete_profile_avatar(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_sample_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);

// ---- handlers: archives (profile_archive_routes.cpp) ------------------------------------------------------------
void import_profile(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res);
void export_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace qm::profile_routes
