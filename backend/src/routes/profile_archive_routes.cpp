// A voice profile as a .quillmar.zip archive: its fields, samples and picture, exported and imported.
#include "profile_routes.h"

#include "archive.h"
#include "core_store.h"
#include "effects_chain.h"
#include "file_io.h"
#include "json_limits.h"

namespace qm::profile_routes {

namespace {

// Appends each sample's WAV and the avatar to entries and returns a manifest naming them by their
// archive paths. The caller adds profile.json itself, at the front of the archive.
json export_profile_manifest(ServerContext& ctx, const json& profile, std::vector<ArchiveEntry>& entries) {
  json samples = json::array();
  for (const auto& sample : profile_samples(ctx.db, profile["id"].get<std::string>())) {
    // Samples are named by their ids, so two samples never collide inside the archive, whatever
    // their reference texts.
    std::string file = "samples/" + sample.id + ".wav";
    try {
      entries.push_back({file, read_file(data_path(ctx, sample.audio_path))});
    } catch (const std::system_error& e) {
      // Deleted since the list was read (its row goes first, then its file): the archive holds the samples the
      // profile has, as an export started a moment later would. A file missing under a sample still listed is lost.
      if (e.code() != std::errc::no_such_file_or_directory || find_sample(ctx.db, sample.id)) throw;
      continue;
    }
    samples.push_back({{"file", file}, {"reference_text", sample.reference_text}});
  }
  json avatar = nullptr;
  // The avatar is exported only when the profile has a path and the file exists; otherwise the
  // manifest says null and import skips it.
  if (profile["avatar_path"].is_string()) {
    std::string path = profile["avatar_path"];
    std::error_code ec;
    if (fs::exists(data_path(ctx, path), ec)) {
      // Only the extension survives: "profiles/x/avatar.png" becomes "avatar.png" in the archive.
      std::string file = "avatar" + fs::path(path).extension().string();
      entries.push_back({file, read_file(data_path(ctx, path))});
      avatar = file;
    }
  }
  json fields;
  // Copied as stored, null values included, so an import reads the same keys that
  // read_profile_fields expects.
  for (const char* k : {"name", "description", "language", "voice_type", "preset_engine", "preset_voice_id",
                        "default_engine", "personality", "effects_chain"})
    fields[k] = profile[k];
  return {{"format", "quillmar-profile"}, {"version", 1}, {"profile", fields}, {"samples", samples},
          {"avatar", avatar}};
}

// Validates the whole archive, including the fields, the effects, every sample's audio and the
// avatar, before anything is written; then it creates the profile, samples and avatar inside one
// transaction. Returns the new profile id.
std::string import_profile_archive(ServerContext& ctx, const UploadedFile& file) {
  auto entries = read_zip_file(file.path());
  const ArchiveEntry* manifest_entry = find_entry(entries, "profile.json");
  if (!manifest_entry) fail(400, "Invalid profile archive: profile.json is missing");
  // Not an object (and so refused below) when malformed, or nested or sized beyond what any manifest needs.
  json manifest = parse_bounded_json(manifest_entry->data).value;
  if (!manifest.is_object() || manifest.value("format", "") != "quillmar-profile" || !manifest["profile"].is_object())
    fail(400, "Invalid profile archive: profile.json is not a profile");
  ProfileFields f;
  try {
    // Field errors are re-raised as 400 with the archive prefix, whatever status
    // read_profile_fields used.
    f = read_profile_fields(manifest["profile"], false);
  } catch (const HttpError& e) {
    fail(400, "Invalid profile archive: " + std::string(e.what()));
  }
  std::optional<std::string> effects;
  // An absent or empty chain means no effects; a non-empty one is parsed and re-serialized, so
  // only a chain that parse_effect_chain accepts is stored.
  if (manifest["profile"].contains("effects_chain") && manifest["profile"]["effects_chain"].is_array() &&
      !manifest["profile"]["effects_chain"].empty()) {
    auto parsed = parse_effect_chain(manifest["profile"]["effects_chain"]);
    if (parsed.error) fail(400, "Invalid profile archive: " + *parsed.error);
    effects = effect_chain_to_json(parsed.chain).dump();
  }
  // Check every referenced file before anything is written.
  struct PendingSample {
    const ArchiveEntry* entry;
    std::string reference_text;
  };
  std::vector<PendingSample> samples;
  if (manifest.contains("samples") && !manifest["samples"].is_array())
    fail(400, "Invalid profile archive: samples must be a list");
  // A missing samples key yields an empty list, so a profile without samples still imports.
  for (auto& s : manifest.value("samples", json::array())) {
    if (!s.is_object() || !s["file"].is_string()) fail(400, "Invalid profile archive: bad sample entry");
    const ArchiveEntry* e = find_entry(entries, s["file"].get<std::string>());
    if (!e) fail(400, "Invalid profile archive: missing " + s["file"].get<std::string>());
    try {
      // Decoded here only to refuse bad audio early; the data is decoded again at write time with
      // the limits store_sample_audio passes in.
      decode_audio(e->data, kSampleUploadLimits);
    } catch (const AudioLimitError& limit) {
      fail(400, "Invalid profile archive: " + e->name + ": " + limit.what());
    } catch (const AudioError&) {
      fail(400, "Invalid profile archive: " + e->name + " is not audio");
    }
    // A sample without reference_text is stored with an empty one.
    samples.push_back({e, s.value("reference_text", std::string())});
  }
  const ArchiveEntry* avatar = nullptr;
  std::optional<std::pair<std::string, std::string>> avatar_kind;
  if (manifest["avatar"].is_string()) {
    avatar = find_entry(entries, manifest["avatar"].get<std::string>());
    // The kind's first element later becomes the stored avatar's extension.
    if (avatar) avatar_kind = image_kind(avatar->data);
    if (!avatar || !avatar_kind) fail(400, "Invalid profile archive: bad avatar");
  }

  std::string id;
  fs::path folder;
  try {
    ctx.db.transaction([&] {
      auto made = insert_profile(ctx.db, new_profile(f, effects));
      // An empty result means the name is taken; one retry with a free name follows, and if that
      // also fails the import is refused.
      if (!made) {
        // The transaction holds the write lock from its start: the free name found now stays free until the commit.
        f.name = free_profile_name(ctx.db, *f.name);
        made = insert_profile(ctx.db, new_profile(f, effects));
      }
      if (!made) refuse_taken_name(*f.name);
      id = *made;
      folder = data_path(ctx, "profiles/" + id);
      for (auto& s : samples) {
        std::string sid = new_id();
        // The callback writes the decoded WAV where store_sample_audio chooses, and the returned
        // relative path goes into the sample row.
        std::string rel = store_sample_audio(ctx, id, sid, [&](const fs::path& wav, const AudioLimits& limits) {
          write_wav_file(wav, decode_audio(s.entry->data, limits));
        });
        insert_sample(ctx.db, sid, id, rel, s.reference_text);
      }
      if (avatar) {
        std::string rel = "profiles/" + id + "/avatar." + avatar_kind->first;
        write_file_atomic(data_path(ctx, rel), avatar->data);
        set_profile_avatar(ctx.db, id, rel, false);
      }
    });
  } catch (...) {
    // folder is set only after the profile row exists, so a failure before that leaves nothing to
    // remove on disk.
    if (!folder.empty()) remove_quietly(folder);
    throw;
  }
  return id;
}

// Keeps the first max characters, lowercases letters and digits, and turns everything else into
// '-': "My Voice!" becomes "my-voice-". An empty name becomes "profile".
std::string download_slug(const std::string& text, size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  return out.empty() ? "profile" : out;
}

}  // namespace

void import_profile(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res) {
  std::string id = import_profile_archive(ctx, require_file(form, "file"));
  // The answer is the profile as stored, so a client sees any renamed name chosen during import.
  json profile = require_profile(ctx, id);
  send_json(res, profile);
}

void export_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json p = require_profile(ctx, path_param(req));
  std::vector<ArchiveEntry> entries;
  json manifest = export_profile_manifest(ctx, p, entries);
  // profile.json goes first, ahead of the sample and avatar entries.
  entries.insert(entries.begin(), {"profile.json", manifest.dump(2)});
  res.set_content(write_zip(entries), "application/zip");
  res.set_header("Content-Disposition",
                 "attachment; filename=\"profile-" + download_slug(p["name"], 100) + ".quillmar.zip\"");
}

}  // namespace qm::profile_routes
