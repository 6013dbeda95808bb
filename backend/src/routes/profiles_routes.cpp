// Voice profiles: their records, preset voices, effects and composed lines, and the registration of every profile
// route (the parts are in profile_routes.h).
#include "profile_routes.h"

#include "ascii_text.h"
#include "core_store.h"
#include "effects_chain.h"
#include "tts.h"

namespace qm {

namespace {

using profile_routes::ProfileFields;
using profile_routes::read_profile_fields;
using profile_routes::refuse_taken_name;
using profile_routes::new_profile;
using profile_routes::remove_quietly;
using profile_routes::put_sample;
using profile_routes::delete_sample_route;
using profile_routes::get_profile_samples;
using profile_routes::post_profile_sample;
using profile_routes::get_profile_avatar;
using profile_routes::post_profile_avatar;
using profile_routes::delete_profile_avatar;
using profile_routes::get_sample_audio;
using profile_routes::import_profile;
using profile_routes::export_profile;

// A line in the voice's character, built from its personality (no language model runs here): the first
// sentence of the personality, turned into a self-introduction.
std::string compose_line(const std::string& name, const std::string& personality) {
  std::string first = personality;
  // The sentence ends at whichever of '.', '!', '?' or a newline comes first. A personality that
  // opens with one of them leaves nothing, and then only the greeting and the closing remain.
  auto end = first.find_first_of(".!?\n");
  if (end != std::string::npos) first = first.substr(0, end);
  first = std::string(trim_space(first));
  if (!first.empty()) first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
  std::string line = "Hello, I'm " + name + ".";
  // When the first sentence trims to nothing, the middle sentence is left out rather than written
  // empty.
  if (!first.empty()) line += " You could say I'm " + first + ".";
  line += " Let me tell you what's on my mind today.";
  return line;
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_profiles(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  // The list is whatever list_profiles gives; the route table documents it as oldest first.
  send_json(res, list_profiles(ctx));
}

// Creating reads every field (partial is false). This makes name required and not blank, defaults
// language to "en", defaults voice_type to "cloned", and requires a known preset engine and voice
// for a preset.
void post_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  ProfileFields f = read_profile_fields(body, false);
  // This fires only when default_engine is absent from the body. An explicit null or an empty
  // string fills the outer optional with an empty inner one, so the profile keeps no default
  // engine. A preset voice with no stated default then speaks with its own preset engine.
  if (f.voice_type == "preset" && !f.default_engine) f.default_engine = f.preset_engine;
  // A new profile starts with no effect chain. An empty id from insert_profile is read as a name
  // clash, not as a storage failure.
  auto id = insert_profile(ctx.db, new_profile(f, std::nullopt));
  // With partial false, read_profile_fields always sets name, so the dereference has a value here.
  if (!id) refuse_taken_name(*f.name);
  send_json(res, require_profile(ctx, *id));
}

// An unknown engine answers 404 here, not the 422 that profile fields give. An engine that is
// known but has no presets gives an empty voices array.
void get_preset_voices(ServerContext&, const httplib::Request& req, httplib::Response& res) {
  std::string engine = path_param(req);
  if (!tts::is_engine(engine)) not_found("Engine '" + engine + "'");
  json voices = json::array();
  // Each preset voice is reduced to the four fields the interface lists; nothing else of it is
  // sent.
  for (const auto& v : tts::preset_voices(engine))
    voices.push_back({{"voice_id", v.voice_id}, {"name", v.name}, {"gender", v.gender}, {"language", v.language}});
  send_json(res, {{"engine", engine}, {"voices", voices}});
}

void get_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, require_profile(ctx, path_param(req)));
}

// An update reads only the fields present. voice_type and the preset fields are never set when
// partial is true, so a profile's voice type cannot change through this route.
void put_profile(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  // The profile is looked up before the body is parsed. A missing profile therefore answers 404
  // even when the body is also bad.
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
  // update_profile answering false is taken as another voice already bearing the new name, and it
  // answers 409.
  if (!named) refuse_taken_name(*f.name);
  send_json(res, require_profile(ctx, id));
}

// The row goes first. Only once it is gone is the profile's folder, holding its samples and
// picture, removed. A folder that cannot be removed is left to the start-up sweep, while the
// profile already answers 404.
void delete_profile_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  if (!delete_profile(ctx.db, id)) not_found("Profile");
  // Every file of a profile lives under profiles/<id>, so one recursive removal covers both its
  // samples and its avatar.
  remove_quietly(data_path(ctx, "profiles/" + id));
  send_json(res, {{"message", "Profile deleted"}, {"id", id}});
}

// The line comes from the stored personality, not from the request, and nothing is saved. A null
// or blank personality answers 400 before composing.
void compose_profile_line(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json p = require_profile(ctx, path_param(req));
  // The personality is trimmed here as well as in compose_line. This lets a personality of only
  // spaces count as none and be refused.
  std::string personality = p["personality"].is_string() ? std::string(trim_space(p["personality"].get<std::string>())) : "";
  if (personality.empty()) fail(400, "This voice has no personality to compose from");
  send_json(res, {{"text", compose_line(p["name"], personality)}});
}

// effects_chain must be present. Null clears the chain. A chain that parses but is empty is also
// stored as no chain, so both leave the column empty.
void put_profile_effects(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_profile(ctx, id);
  json body = parse_json_body(req);
  if (!body.contains("effects_chain")) fail(422, "Field 'effects_chain' is required");
  std::optional<std::string> stored;
  if (!body["effects_chain"].is_null()) {
    // A malformed step answers 422 with the parser's own message, and the stored chain is left
    // unchanged.
    auto parsed = parse_effect_chain(body["effects_chain"]);
    if (parsed.error) fail(422, *parsed.error);
    // The stored text is the parsed chain written back out, not the body as sent. It therefore
    // holds only what parse_effect_chain kept.
    if (!parsed.chain.empty()) stored = effect_chain_to_json(parsed.chain).dump();
  }
  set_profile_effects(ctx.db, id, stored);
  send_json(res, require_profile(ctx, id));
}

}  // namespace

// The core tables are migrated before any route is added, so they exist by the time a handler can
// run.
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
  // Presets live under /profiles/ but read no profile. The path segment is an engine name.
  ctx.routes.get(route("/profiles/presets/", kSeg),
                 RouteDoc{.summary = "The built-in voices of an engine.",
                          .path = {{"voice_id", "built-in engine name"}},
                          .answers = {"200 {engine, voices: [PresetVoice]}", "404 unknown engine"}},
                 with_context(ctx, get_preset_voices));
  // PUT and DELETE on the same sample path: one changes only the reference text, the other removes
  // the row and then its audio file.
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
  // GET, PUT and DELETE share this pattern and differ only by method.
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
  // A POST, although it stores nothing: it composes a fresh line from the saved personality.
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
  // The form must carry the file part named "file". The upload limits are set by
  // store_sample_audio, whose errors answer 400.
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
  // The image kind is judged from the file's leading bytes, not from its declared type. Uploads
  // over 5 MB are refused.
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
  // The archive bundles the profile with its samples, in the form that POST /profiles/import reads
  // back.
  ctx.routes.get(route("/profiles/", kSeg, "/export"),
                 RouteDoc{.summary = "Downloads a profile with its samples as a .quillmar.zip archive.",
                          .path = {{"profile_id", "voice profile id"}},
                          .answers = {"200 application/zip", "404 no such profile"}},
                 with_context(ctx, export_profile));
  // Sample audio is served under /samples/, outside the /profiles/ tree, and always as audio/wav,
  // since every stored sample is written as WAV.
  ctx.routes.get(route("/samples/", kSeg),
                 RouteDoc{.summary = "A sample's audio.",
                          .path = {{"sample_id", "audio sample id"}},
                          .answers = {"200 audio/wav (Range requests answered with 206)", "404 no such sample"}},
                 with_context(ctx, get_sample_audio));
}

}  // namespace qm

