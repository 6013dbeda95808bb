// Effects: the catalogue, built-in and user presets, previews of a chain on a generation, and new versions of a
// generation made by applying a chain.
#include "core_store.h"
#include "effects_chain.h"
#include "effects_dsp.h"
#include "effects_store.h"
#include "named_fields.h"
#include "routes.h"
#include "speech_services.h"

namespace qm {

namespace {

json builtin_record(const BuiltinPreset& p) {
  return {{"id", p.id},
          {"name", p.name},
          {"description", p.description},
          {"effects_chain", effect_chain_to_json(p.chain)},
          {"is_builtin", true},
          {"created_at", nullptr},
          {"updated_at", nullptr}};
}

// The chain of a request body: required, validated against the catalogue (422 naming the faulty step).
EffectChain require_chain(const json& body) {
  auto it = body.find("effects_chain");
  if (it == body.end() || it->is_null()) fail(422, "Field 'effects_chain' is required");
  auto parsed = parse_effect_chain(*it);
  if (parsed.error) fail(422, *parsed.error);
  return std::move(parsed.chain);
}

struct PresetFields {
  NamedFields named;
  EffectChain chain;
};

// The name is checked before the chain (a braced list is evaluated in order).
PresetFields read_preset_body(const httplib::Request& req) {
  json body = parse_json_body(req);
  return {read_named_fields(body), require_chain(body)};
}

json require_user_preset(ServerContext& ctx, const std::string& id) {
  if (find_builtin_preset(id)) fail(403, "Built-in presets are read-only");
  auto preset = find_user_preset(ctx.db, id);
  if (!preset) not_found("Preset");
  return *preset;
}

// The take effects start from: the one asked for, else the first clean take (no effects), else the default.
json source_version(const json& generation, const std::optional<std::string>& wanted) {
  const json& versions = generation["versions"];
  if (wanted) {
    for (const auto& v : versions)
      if (v["id"] == *wanted) return v;
    not_found("Version");
  }
  for (const auto& v : versions)
    if (!v["effects_chain"].is_array() || v["effects_chain"].empty()) return v;
  for (const auto& v : versions)
    if (v["is_default"] == true) return v;
  if (!versions.empty()) return versions.front();
  fail(400, "Generation has no audio yet");
}

AudioBuffer load_version_audio(ServerContext& ctx, const json& version) {
  auto file = version_audio(ctx, version["id"].get<std::string>());
  if (!file) fail(400, "Generation has no audio yet");
  try {
    return decode_audio_file(*file);
  } catch (const AudioError&) {
    fail(500, "The audio of this generation cannot be read");
  }
}

std::string effects_label(const EffectChain& chain) {
  std::string label;
  for (const auto& s : chain) {
    if (!s.enabled) continue;
    if (!label.empty()) label += " + ";
    label += s.type;
  }
  return label.empty() ? "clean copy" : label;
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_effects_available(ServerContext&, const httplib::Request&, httplib::Response& res) {
  // Ordered, because the web interface lists each type's parameters in the order of this object.
  res.status = 200;
  res.set_content(effect_catalogue_json().dump(), "application/json");
}

void get_presets(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  json out = json::array();
  for (const auto& p : builtin_presets()) out.push_back(builtin_record(p));
  for (auto& p : list_user_presets(ctx.db)) out.push_back(std::move(p));
  send_json(res, out);
}

void post_preset(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  PresetFields f = read_preset_body(req);
  send_json(res, insert_user_preset(ctx.db, f.named.name, f.named.description, effect_chain_to_json(f.chain)));
}

void get_preset(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string id = path_param(req);
  if (const auto* b = find_builtin_preset(id)) return send_json(res, builtin_record(*b));
  auto preset = find_user_preset(ctx.db, id);
  if (!preset) not_found("Preset");
  send_json(res, *preset);
}

void put_preset(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string id = path_param(req);
  require_user_preset(ctx, id);
  PresetFields f = read_preset_body(req);
  send_json(res, update_user_preset(ctx.db, id, f.named.name, f.named.description, effect_chain_to_json(f.chain)));
}

void delete_preset(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string id = path_param(req);
  require_user_preset(ctx, id);
  delete_user_preset(ctx.db, id);
  send_json(res, {{"message", "Preset deleted"}});
}

// Effects runs at once, each holding its worker for as long as its chain takes (within the work one chain may ask
// for): counted among the workers that may be held for long, so that a burst of them leaves the others free.
constexpr int kMaxEffectRuns = 4;

// Runs the chain over the audio on the worker serving the request, within the bounds above. A run whose client left
// (or whose server is stopping) ends at the next step and is answered with nothing stored.
void run_effects(ServerContext& ctx, AudioBuffer& audio, const EffectChain& chain) {
  if (auto error = effect_work_error(chain, audio.duration())) fail(422, *error);
  static std::atomic<int> running{0};
  StreamSlot place = ctx.held_workers.try_hold(running, kMaxEffectRuns);
  if (!place) throw held_workers_busy();
  ClientStop client(ctx);
  const auto stopped = [&] { return client.token().stop_requested(); };
  if (!apply_effect_chain(audio.samples, audio.sample_rate, audio.channels, chain, stopped) || stopped())
    fail(503, "The effects run was stopped before its end; nothing was stored");
}

// Applies a chain to the generation's clean take and answers the processed audio; nothing is stored.
void preview_effects(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  EffectChain chain = require_chain(parse_json_body(req));
  json generation = require_generation(ctx, path_param(req));
  AudioBuffer audio = load_version_audio(ctx, source_version(generation, std::nullopt));
  run_effects(ctx, audio, chain);
  res.status = 200;
  res.set_content(encode_wav16(audio), "audio/wav");
}

void apply_effects(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  EffectChain chain = require_chain(body);
  auto source_id = opt_string(body, "source_version_id");
  const bool set_default = opt_bool(body, "set_as_default").value_or(true);
  json generation = require_generation(ctx, path_param(req));
  json source = source_version(generation, source_id);
  AudioBuffer audio = load_version_audio(ctx, source);
  run_effects(ctx, audio, chain);
  NewVersion v;
  v.generation_id = generation["id"];
  v.label = effects_label(chain);
  v.effects_chain = effect_chain_to_json(chain);
  v.source_version_id = source["id"].get<std::string>();
  v.set_default = set_default;
  send_json(res, add_generation_version(ctx, v, audio));
}

}  // namespace

void register_effects_routes(ServerContext& ctx) {
  migrate_core(ctx.db);  // the generation tables this area refers to, whatever the registration order
  migrate_effects(ctx.db);

  ctx.routes.get("/effects/available",
                 RouteDoc{.summary = "The effects a chain can use, with their parameters.",
                          .answers = {"200 {effects: [EffectDefinition]}"}},
                 with_context(ctx, get_effects_available));
  ctx.routes.get("/effects/presets",
                 RouteDoc{.summary = "Built-in and saved effect presets.", .answers = {"200 [EffectPreset]"}},
                 with_context(ctx, get_presets));
  ctx.routes.post("/effects/presets",
                  RouteDoc{.summary = "Saves an effect preset.",
                           .body = "JSON {name, description?, effects_chain}",
                           .answers = {"200 EffectPreset", "422 bad chain"}},
                  with_context(ctx, post_preset));
  ctx.routes.get(route("/effects/presets/", kSeg),
                 RouteDoc{.summary = "One effect preset.",
                          .path = {{"preset_id", "effect preset id"}},
                          .answers = {"200 EffectPreset", "404 no such preset"}},
                 with_context(ctx, get_preset));
  ctx.routes.put(
      route("/effects/presets/", kSeg),
      RouteDoc{
          .summary = "Changes a saved preset.",
          .path = {{"preset_id", "effect preset id"}},
          .body = "JSON {name, description?, effects_chain}",
          .answers = {"200 EffectPreset", "403 built-in presets are read-only", "404 no such preset", "422 bad chain"}},
      with_context(ctx, put_preset));
  ctx.routes.del(route("/effects/presets/", kSeg),
                 RouteDoc{.summary = "Deletes a saved preset.",
                          .path = {{"preset_id", "effect preset id"}},
                          .answers = {"200 {message}", "403 built-in presets are read-only", "404 no such preset"}},
                 with_context(ctx, delete_preset));
  ctx.routes.post(route("/effects/preview/", kSeg),
                  RouteDoc{.summary = "Renders a generation's default take through a chain without storing it.",
                           .path = {{"generation_id", "generation id"}},
                           .body = "JSON {effects_chain}",
                           .answers = {"200 audio/wav", "404 no such generation",
                                       "422 bad chain, or more steps or work than one run may ask for",
                                       "503 busy with other effects runs (Retry-After)"}},
                  with_context(ctx, preview_effects));
  ctx.routes.post(route("/generations/", kSeg, "/versions/apply-effects"),
                  RouteDoc{.summary = "Adds a take made by running a chain over a take.",
                           .path = {{"generation_id", "generation id"}},
                           .body = "JSON {effects_chain, source_version_id?, set_as_default? (true)}",
                           .answers = {"200 GenerationVersion", "404 no such generation or take",
                                       "422 bad chain, or more steps or work than one run may ask for",
                                       "503 busy with other effects runs (Retry-After)"}},
                  with_context(ctx, apply_effects));
}

}  // namespace qm
