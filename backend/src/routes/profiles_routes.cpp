// Voice profiles: records, samples, preset voices, avatars, effects, compose, export and import.
#include <algorithm>
#include <set>

#include "archive.h"
#include "core_store.h"
#include "effects_chain.h"
#include "json_limits.h"
#include "profiles_store.h"
#include "routes.h"
#include "tts.h"
#include "ascii_text.h"

namespace qm {

namespace {

constexpr size_t kMaxAvatarBytes = 5 * 1024 * 1024;
constexpr size_t kMaxNameLength = 100;

size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `count` characters of UTF-8 text (never half a character).
std::string utf8_prefix(const std::string& s, size_t count) {
  size_t at = 0;
  for (size_t n = 0; at < s.size(); ++at)
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && n++ == count) break;
  return s.substr(0, at);
}

void check_length(const std::string& field, const std::string& value, size_t max) {
  if (utf8_length(value) > max)
    fail(422, "Field '" + field + "' must be at most " + std::to_string(max) + " characters");
}

// The image kinds the interface offers; recognised by content, not by the declared type.
std::optional<std::pair<std::string, std::string>> image_kind(const std::string& bytes) {
  auto starts = [&](const std::string& magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return std::make_pair(std::string("png"), std::string("image/png"));
  if (starts("\xff\xd8\xff")) return std::make_pair(std::string("jpg"), std::string("image/jpeg"));
  if (starts("RIFF") && starts("WEBP", 8)) return std::make_pair(std::string("webp"), std::string("image/webp"));
  if (starts("GIF87a") || starts("GIF89a")) return std::make_pair(std::string("gif"), std::string("image/gif"));
  return std::nullopt;
}

std::string content_type_for(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

// Validated profile fields from a create or update body. `partial`: absent fields stay unset.
struct ProfileFields {
  std::optional<std::string> name, language, voice_type, preset_engine, preset_voice_id;
  std::optional<std::optional<std::string>> description, default_engine, personality;
};

std::optional<std::optional<std::string>> nullable_text(const json& body, const std::string& field) {
  if (!body.contains(field)) return std::nullopt;
  if (body[field].is_null()) return std::optional<std::string>();
  return std::optional<std::string>(opt_string(body, field));
}

ProfileFields read_profile_fields(const json& body, bool partial) {
  ProfileFields f;
  if (!partial || body.contains("name")) {
    std::string name = std::string(trim_space(require_string(body, "name")));
    if (name.empty()) fail(422, "Field 'name' must not be empty");
    check_length("name", name, kMaxNameLength);
    f.name = name;
  }
  if (auto d = nullable_text(body, "description")) {
    if (*d) check_length("description", **d, 500);
    f.description = *d;
  }
  if (!partial || body.contains("language")) {
    std::string lang = body.contains("language") ? require_string(body, "language") : "en";
    if (!tts::is_language(lang)) fail(422, "Unsupported language '" + lang + "'");
    f.language = lang;
  }
  if (auto e = nullable_text(body, "default_engine")) {
    if (*e && (*e)->empty()) *e = std::nullopt;
    if (*e && !tts::is_engine(**e)) fail(422, "Unknown engine '" + **e + "'");
    f.default_engine = *e;
  }
  if (auto p = nullable_text(body, "personality")) {
    if (*p) {
      **p = std::string(trim_space(**p));
      if ((*p)->empty()) *p = std::nullopt;
    }
    if (*p) check_length("personality", **p, 2000);
    f.personality = *p;
  }
  if (!partial) {
    std::string type = opt_string(body, "voice_type").value_or("cloned");
    if (type != "cloned" && type != "preset" && type != "designed")
      fail(422, "Field 'voice_type' must be cloned, preset or designed");
    f.voice_type = type;
    if (type == "preset") {
      std::string engine = require_string(body, "preset_engine");
      std::string voice = require_string(body, "preset_voice_id");
      if (!tts::is_preset_only(engine)) fail(422, "Engine '" + engine + "' has no preset voices");
      if (!tts::find_preset(engine, voice)) fail(422, "Unknown preset voice '" + voice + "' for " + engine);
      f.preset_engine = engine;
      f.preset_voice_id = voice;
    }
  }
  return f;
}

[[noreturn]] void refuse_taken_name(const std::string& name) {
  fail(409, "A voice named \"" + name + "\" already exists; choose another name");
}

// An imported voice keeps its name when it is free, else takes the first free "Name (2)", "Name (3)"… (an archive
// has no other name to offer, and refusing it would leave the user nothing to change). A number the name already
// ends with is counted on rather than doubled; the name is cut to leave the number room within the length limit.
std::string free_profile_name(Database& db, const std::string& name) {
  if (!profile_name_taken(db, name)) return name;
  std::string base = name;
  const size_t open = base.rfind(" (");
  const bool numbered = open != std::string::npos && open > 0 && base.back() == ')' && base.size() > open + 3 &&
                        base.find_first_not_of("0123456789", open + 2) == base.size() - 1;
  if (numbered) base.erase(open);
  for (size_t n = 2;; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    std::string candidate =
        std::string(trim_space(utf8_prefix(base, kMaxNameLength - utf8_length(suffix)))) + suffix;
    if (!profile_name_taken(db, candidate)) return candidate;
  }
}

NewProfile new_profile(const ProfileFields& f, const std::optional<std::string>& effects) {
  NewProfile p;
  p.name = f.name.value_or("");
  p.description = f.description.value_or(std::nullopt);
  p.language = f.language.value_or("");
  p.voice_type = f.voice_type.value_or("cloned");
  p.preset_engine = f.preset_engine;
  p.preset_voice_id = f.preset_voice_id;
  p.default_engine = f.default_engine.value_or(std::nullopt);
  p.personality = f.personality.value_or(std::nullopt);
  p.effects_chain = effects;
  return p;
}

// Stores a sample (any format libsndfile reads) as WAV; 400 when it is not audio. `store` decodes it, within the
// limits it is given, into the WAV file it is given.
std::string store_sample_audio(ServerContext& ctx, const std::string& profile_id, const std::string& sample_id,
                               const std::function<void(const fs::path&, const AudioLimits&)>& store) {
  std::string rel = "profiles/" + profile_id + "/samples/" + sample_id + ".wav";
  try {
    store(data_path(ctx, rel), kSampleUploadLimits);
  } catch (const AudioLimitError& e) {
    fail(400, e.what());
  } catch (const AudioError& e) {
    fail(400, std::string("Uploaded file is not a supported audio file: ") + e.what());
  }
  return rel;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// After a failed change of the avatar: its new file goes, unless the row names it after all (a commit whose
// answer was lost). When even that cannot be read, the file stays for the start-up sweep, which keeps what a row
// names.
void remove_unnamed_avatar(ServerContext& ctx, const std::string& profile_id, const std::string& rel) {
  try {
    auto profile = find_profile(ctx, profile_id);
    if (profile && (*profile)["avatar_path"] == rel) return;
  } catch (const std::exception&) {
    return;
  }
  remove_quietly(data_path(ctx, rel));
}

// A line in the voice's character, built from its personality (no language model runs here): the first
// sentence of the personality, turned into a self-introduction.
std::string compose_line(const std::string& name, const std::string& personality) {
  std::string first = personality;
  auto end = first.find_first_of(".!?\n");
  if (end != std::string::npos) first = first.substr(0, end);
  first = std::string(trim_space(first));
  if (!first.empty()) first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
  std::string line = "Hello, I'm " + name + ".";
  if (!first.empty()) line += " You could say I'm " + first + ".";
  line += " Let me tell you what's on my mind today.";
  return line;
}

json export_profile_manifest(ServerContext& ctx, const json& profile, std::vector<ArchiveEntry>& entries) {
  json samples = json::array();
  for (const auto& sample : profile_samples(ctx.db, profile["id"].get<std::string>())) {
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
  if (profile["avatar_path"].is_string()) {
    std::string path = profile["avatar_path"];
    std::error_code ec;
    if (fs::exists(data_path(ctx, path), ec)) {
      std::string file = "avatar" + fs::path(path).extension().string();
      entries.push_back({file, read_file(data_path(ctx, path))});
      avatar = file;
    }
  }
  json fields;
  for (const char* k : {"name", "description", "language", "voice_type", "preset_engine", "preset_voice_id",
                        "default_engine", "personality", "effects_chain"})
    fields[k] = profile[k];
  return {{"format", "quillmar-profile"}, {"version", 1}, {"profile", fields}, {"samples", samples},
          {"avatar", avatar}};
}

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
    f = read_profile_fields(manifest["profile"], false);
  } catch (const HttpError& e) {
    fail(400, "Invalid profile archive: " + std::string(e.what()));
  }
  std::optional<std::string> effects;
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
  for (auto& s : manifest.value("samples", json::array())) {
    if (!s.is_object() || !s["file"].is_string()) fail(400, "Invalid profile archive: bad sample entry");
    const ArchiveEntry* e = find_entry(entries, s["file"].get<std::string>());
    if (!e) fail(400, "Invalid profile archive: missing " + s["file"].get<std::string>());
    try {
      decode_audio(e->data, kSampleUploadLimits);
    } catch (const AudioLimitError& limit) {
      fail(400, "Invalid profile archive: " + e->name + ": " + limit.what());
    } catch (const AudioError&) {
      fail(400, "Invalid profile archive: " + e->name + " is not audio");
    }
    samples.push_back({e, s.value("reference_text", std::string())});
  }
  const ArchiveEntry* avatar = nullptr;
  std::optional<std::pair<std::string, std::string>> avatar_kind;
  if (manifest["avatar"].is_string()) {
    avatar = find_entry(entries, manifest["avatar"].get<std::string>());
    if (avatar) avatar_kind = image_kind(avatar->data);
    if (!avatar || !avatar_kind) fail(400, "Invalid profile archive: bad avatar");
  }

  std::string id;
  fs::path folder;
  try {
    ctx.db.transaction([&] {
      auto made = insert_profile(ctx.db, new_profile(f, effects));
      if (!made) {
        // The refused insert holds the write lock already: the free name found now stays free until the commit.
        f.name = free_profile_name(ctx.db, *f.name);
        made = insert_profile(ctx.db, new_profile(f, effects));
      }
      if (!made) refuse_taken_name(*f.name);
      id = *made;
      folder = data_path(ctx, "profiles/" + id);
      for (auto& s : samples) {
        std::string sid = new_id();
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
    if (!folder.empty()) remove_quietly(folder);
    throw;
  }
  return id;
}

std::string download_slug(const std::string& text, size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  return out.empty() ? "profile" : out;
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_profiles(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  send_json(res, list_profiles(ctx));
}

void post_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  ProfileFields f = read_profile_fields(body, false);
  if (f.voice_type == "preset" && !f.default_engine) f.default_engine = f.preset_engine;
  auto id = insert_profile(ctx.db, new_profile(f, std::nullopt));
  if (!id) refuse_taken_name(*f.name);
  send_json(res, require_profile(ctx, *id));
}

void import_profile(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res) {
  std::string id = import_profile_archive(ctx, require_file(form, "file"));
  json profile = require_profile(ctx, id);
  send_json(res, profile);
}

void get_preset_voices(ServerContext&, const httplib::Request& req, httplib::Response& res) {
  std::string engine = path_param(req);
  if (!tts::is_engine(engine)) not_found("Engine '" + engine + "'");
  json voices = json::array();
  for (const auto& v : tts::preset_voices(engine))
    voices.push_back({{"voice_id", v.voice_id}, {"name", v.name}, {"gender", v.gender}, {"language", v.language}});
  send_json(res, {{"engine", engine}, {"voices", voices}});
}

void put_sample(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  std::string text = require_string(body, "reference_text");
  check_length("reference_text", text, 1000);
  std::string id = path_param(req);
  if (!set_sample_text(ctx.db, id, text)) not_found("Sample");
  send_json(res, sample_json(*find_sample(ctx.db, id)));
}

void delete_sample_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto sample = find_sample(ctx.db, path_param(req));
  if (!sample) not_found("Sample");
  delete_sample(ctx.db, sample->id);
  remove_quietly(data_path(ctx, sample->audio_path));
  send_json(res, {{"message", "Sample deleted"}, {"id", sample->id}});
}

void get_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, require_profile(ctx, path_param(req)));
}

void put_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  json body = parse_json_body(req);
  ProfileFields f = read_profile_fields(body, true);
  // Absent fields stay as they are (the voices page sends only name, description and language); an explicit
  // null clears a nullable one.
  bool named = update_profile(ctx.db, id,
                              ProfileChanges{.name = f.name,
                                             .language = f.language,
                                             .description = f.description,
                                             .default_engine = f.default_engine,
                                             .personality = f.personality});
  if (!named) refuse_taken_name(*f.name);
  send_json(res, require_profile(ctx, id));
}

void delete_profile_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  if (!delete_profile(ctx.db, id)) not_found("Profile");
  remove_quietly(data_path(ctx, "profiles/" + id));
  send_json(res, {{"message", "Profile deleted"}, {"id", id}});
}

void compose_profile_line(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json p = require_profile(ctx, path_param(req));
  std::string personality = p["personality"].is_string() ? std::string(trim_space(p["personality"].get<std::string>())) : "";
  if (personality.empty()) fail(400, "This voice has no personality to compose from");
  send_json(res, {{"text", compose_line(p["name"], personality)}});
}

void get_profile_samples(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  json list = json::array();
  for (const auto& sample : profile_samples(ctx.db, id)) list.push_back(sample_json(sample));
  send_json(res, list);
}

void post_profile_sample(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                         httplib::Response& res) {
  std::string pid = path_param(req);
  require_profile(ctx, pid);
  const auto& file = require_file(form, "file");
  auto text = form_value(form, "reference_text");
  if (!text) fail(422, "Form field 'reference_text' is required");
  check_length("reference_text", *text, 1000);
  std::string sid = new_id();
  std::string rel = store_sample_audio(ctx, pid, sid, [&](const fs::path& wav, const AudioLimits& limits) {
    write_wav_file_from(file.path(), wav, limits);
  });
  try {
    insert_sample(ctx.db, sid, pid, rel, *text);
  } catch (...) {
    remove_quietly(data_path(ctx, rel));
    throw;
  }
  send_json(res, sample_json(*find_sample(ctx.db, sid)));
}

void get_profile_avatar(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json p = require_profile(ctx, path_param(req));
  if (!p["avatar_path"].is_string()) not_found("Avatar");
  std::string rel = p["avatar_path"];
  send_file(req, res, data_path(ctx, rel), content_type_for(rel));
  res.set_header("Cache-Control", "no-cache");
}

void post_profile_avatar(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                         httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  std::string image = read_upload_bytes(require_file(form, "file"), kMaxAvatarBytes, "Image must be at most 5 MB");
  auto kind = image_kind(image);
  if (!kind) fail(400, "Uploaded file is not a PNG, JPEG, WebP or GIF image");
  // A name of its own, never the old file's: the picture there stays whole until the row names the new one, and
  // goes only once that is committed.
  std::string rel = "profiles/" + id + "/avatar-" + new_id() + "." + kind->first;
  write_file_atomic(data_path(ctx, rel), image);
  AvatarSwap swap;
  try {
    swap = swap_profile_avatar(ctx.db, id, rel);
  } catch (...) {
    remove_unnamed_avatar(ctx, id, rel);
    throw;
  }
  if (!swap.found) {
    remove_quietly(data_path(ctx, rel));
    not_found("Profile");
  }
  if (swap.previous && *swap.previous != rel) remove_quietly(data_path(ctx, *swap.previous));
  send_json(res, require_profile(ctx, id));
}

void delete_profile_avatar(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  // The row first: until it is committed the picture stays, and a failed removal leaves it served.
  AvatarSwap swap = swap_profile_avatar(ctx.db, id, std::nullopt);
  if (!swap.found) not_found("Profile");
  if (swap.previous) remove_quietly(data_path(ctx, *swap.previous));
  send_json(res, {{"message", "Avatar removed"}, {"id", id}});
}

void put_profile_effects(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  json body = parse_json_body(req);
  if (!body.contains("effects_chain")) fail(422, "Field 'effects_chain' is required");
  std::optional<std::string> stored;
  if (!body["effects_chain"].is_null()) {
    auto parsed = parse_effect_chain(body["effects_chain"]);
    if (parsed.error) fail(422, *parsed.error);
    if (!parsed.chain.empty()) stored = effect_chain_to_json(parsed.chain).dump();
  }
  set_profile_effects(ctx.db, id, stored);
  send_json(res, require_profile(ctx, id));
}

void export_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json p = require_profile(ctx, path_param(req));
  std::vector<ArchiveEntry> entries;
  json manifest = export_profile_manifest(ctx, p, entries);
  entries.insert(entries.begin(), {"profile.json", manifest.dump(2)});
  res.set_content(write_zip(entries), "application/zip");
  res.set_header("Content-Disposition",
                 "attachment; filename=\"profile-" + download_slug(p["name"], 100) + ".quillmar.zip\"");
}

void get_sample_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto sample = find_sample(ctx.db, path_param(req));
  if (!sample) not_found("Sample");
  send_file(req, res, data_path(ctx, sample->audio_path), "audio/wav");
}

}  // namespace

void register_profile_routes(ServerContext& ctx) {
  migrate_core(ctx.db);

  ctx.routes.get("/profiles",
                 RouteDoc{.summary = "Every voice profile, oldest first.", .answers = {"200 [VoiceProfile]"}},
                 with_context(ctx, get_profiles));
  ctx.routes.post("/profiles",
                  RouteDoc{.summary = "Creates a voice profile (cloned, designed, or a built-in preset voice).",
                           .body = "JSON {name, description?, language?, voice_type?, preset_engine?, "
                                   "preset_voice_id?, default_engine?, ...}",
                           .answers = {"200 VoiceProfile", "409 another voice bears the name (case aside)",
                                       "422 bad fields"}},
                  with_context(ctx, post_profile));
  // Literal segments first: they would otherwise be taken for a profile id.
  ctx.routes.upload("/profiles/import",
                    RouteDoc{.summary = "Imports a profile archive (.quillmar.zip) with its samples. A name "
                                        "another voice bears (case aside) takes the first free \"Name (2)\", "
                                        "\"Name (3)\"…",
                             .body = "multipart: file",
                             .answers = {"200 VoiceProfile", "400 not a profile archive"}},
                    {"file"}, with_context(ctx, import_profile));
  ctx.routes.get(route("/profiles/presets/", kSeg),
                 RouteDoc{.summary = "The built-in voices of an engine.",
                          .path = {{"voice_id", "built-in engine name"}},
                          .answers = {"200 {engine, voices: [PresetVoice]}", "404 unknown engine"}},
                 with_context(ctx, get_preset_voices));
  ctx.routes.put(route("/profiles/samples/", kSeg),
                 RouteDoc{.summary = "Changes a sample's reference text.",
                          .path = {{"sample_id", "audio sample id"}},
                          .body = "JSON {reference_text}",
                          .answers = {"200 ProfileSample", "404 no such sample"}},
                 with_context(ctx, put_sample));
  ctx.routes.del(route("/profiles/samples/", kSeg),
                 RouteDoc{.summary = "Deletes a sample and its audio.",
                          .path = {{"sample_id", "audio sample id"}},
                          .answers = {"200 {message}", "404 no such sample"}},
                 with_context(ctx, delete_sample_route));
  ctx.routes.get(route("/profiles/", kSeg),
                 RouteDoc{.summary = "One voice profile.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 VoiceProfile", "404 no such profile"}},
                 with_context(ctx, get_profile));
  ctx.routes.put(
      route("/profiles/", kSeg),
      RouteDoc{.summary = "Changes a voice profile's fields.",
               .path = {{"profile_id", "voice profile id"}},
               .body = "JSON: the fields of POST /profiles",
               .answers = {"200 VoiceProfile", "404 no such profile",
                           "409 another voice bears the new name (case aside)", "422 bad fields"}},
      with_context(ctx, put_profile));
  ctx.routes.del(route("/profiles/", kSeg),
                 RouteDoc{.summary = "Deletes a voice profile with its samples and avatar.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 {message}", "404 no such profile"}},
                 with_context(ctx, delete_profile_route));
  ctx.routes.post(route("/profiles/", kSeg, "/compose"),
                  RouteDoc{.summary = "A line written in the voice's personality, for trying it out.",
                           .path = {{"profile_id", "voice profile id"}},
                           .answers = {"200 {text}", "400 the voice has no personality", "404 no such profile"}},
                  with_context(ctx, compose_profile_line));
  ctx.routes.get(route("/profiles/", kSeg, "/samples"),
                 RouteDoc{.summary = "A profile's audio samples.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 [ProfileSample]", "404 no such profile"}},
                 with_context(ctx, get_profile_samples));
  ctx.routes.upload(route("/profiles/", kSeg, "/samples"),
                    RouteDoc{.summary = "Adds an audio sample with the words it says.",
                             .path = {{"profile_id", "voice profile id"}},
                             .body = "multipart: file, reference_text",
                             .answers = {"200 ProfileSample", "400 not audio, or too long", "404 no such profile",
                                         "422 missing field"}},
                    {"file"}, with_context(ctx, post_profile_sample));
  ctx.routes.get(route("/profiles/", kSeg, "/avatar"),
                 RouteDoc{.summary = "A profile's picture.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 image", "404 no picture"}},
                 with_context(ctx, get_profile_avatar));
  ctx.routes.upload(route("/profiles/", kSeg, "/avatar"),
                    RouteDoc{.summary = "Sets a profile's picture.",
                             .path = {{"profile_id", "voice profile id"}},
                             .body = "multipart: file (PNG, JPEG, GIF or WebP)",
                             .answers = {"200 VoiceProfile", "400 not an image", "404 no such profile"}},
                    {"file"}, with_context(ctx, post_profile_avatar));
  ctx.routes.del(route("/profiles/", kSeg, "/avatar"),
                 RouteDoc{.summary = "Removes a profile's picture.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 VoiceProfile", "404 no such profile"}},
                 with_context(ctx, delete_profile_avatar));
  ctx.routes.put(route("/profiles/", kSeg, "/effects"),
                 RouteDoc{.summary = "Sets a profile's default effect chain (null clears it).",
                          .path = {{"profile_id", "voice profile id"}},
                          .body = "JSON {effects_chain: [EffectStep] or null}",
                          .answers = {"200 VoiceProfile", "404 no such profile", "422 bad chain"}},
                 with_context(ctx, put_profile_effects));
  ctx.routes.get(route("/profiles/", kSeg, "/export"),
                 RouteDoc{.summary = "Downloads a profile with its samples as a .quillmar.zip archive.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 application/zip", "404 no such profile"}},
                 with_context(ctx, export_profile));
  ctx.routes.get(route("/samples/", kSeg),
                 RouteDoc{.summary = "A sample's audio.",
                          .path = {{"sample_id", "audio sample id"}},
                          .answers = {"200 audio/wav (Range requests answered with 206)", "404 no such sample"}},
                 with_context(ctx, get_sample_audio));
}

}  // namespace qm
