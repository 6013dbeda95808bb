// Generation, history, generation versions and audio files.
#include <regex>
#include <set>

#include "archive.h"
#include "core_store.h"
#include "effects_chain.h"
#include "generation_service.h"
#include "generations_store.h"
#include "json_limits.h"
#include "routes.h"
#include "stories_store.h"
#include "tts.h"

namespace qm {

namespace {

// Only these two statuses end a generation. Any other value, including one this code does not
// know, counts as still running, so retry and regenerate answer 409 for it.
bool is_terminal(const std::string& status) { return status == "completed" || status == "failed"; }

void remove_generation_files(ServerContext& ctx, const std::string& id) {
  std::error_code ec;
  // The error_code overload makes a missing folder or a failed removal silent; callers go on and
  // answer success regardless.
  fs::remove_all(data_path(ctx, "generations/" + id), ec);
}

// Works on bytes: the first max bytes are kept and every non-alphanumeric byte, each byte of a
// multibyte character included, becomes '-'. For example, "Hi, you!" gives "hi--you-". The
// fallback applies only to empty text. Because no quote can survive, the result is usable inside
// the quoted Content-Disposition filename.
std::string slug(const std::string& text, size_t max) {
  std::string out;
  for (char c : text.substr(0, max))
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  return out.empty() ? "generation" : out;
}

// A generation made from an uploaded file: completed at once, with the file (as WAV) as its only take.
json import_audio_generation(ServerContext& ctx, const UploadedFile& file) {
  // The id is made first so the take's file and the rows share it. The name is the upload's file
  // stem, so "take 3.mp3" becomes the text "take 3".
  std::string id = new_id();
  std::string name = file.filename().empty() ? "Imported audio" : fs::path(file.filename()).stem().string();
  // The take's file first (decoded into it a block at a time, never held whole), then the generation and its take
  // in one commit: the history never lists this generation before its audio can be played, and a crash in between
  // leaves only a file the next start sweeps.
  try {
    StoredTake take;
    // Both decode failures become 400. A limit error keeps its own message, while any other audio
    // error is prefixed to say the file is not supported audio.
    try {
      take = store_take_file(ctx, id, file.path(), kImportedAudioLimits);
    } catch (const AudioLimitError& e) {
      fail(400, e.what());
    } catch (const AudioError& e) {
      fail(400, std::string("Uploaded file is not a supported audio file: ") + e.what());
    }
    ctx.db.transaction([&] {
      insert_finished_generation(ctx.db, FinishedGeneration{.id = id,
                                                            .profile_id = std::nullopt,
                                                            .profile_name = "Imported",
                                                            .text = name,
                                                            .language = "en",
                                                            .engine = "import",
                                                            .model_size = std::nullopt,
                                                            .is_favorited = false,
                                                            .duration = take.duration});
      // Only the generation and label are set; every other field of the take, set_default
      // included, keeps NewVersion's defaults.
      NewVersion v;
      v.generation_id = id;
      v.label = "Original";
      record_generation_version(ctx, v, take);
    });
  } catch (...) {
    remove_generation_files(ctx, id);
    throw;
  }
  // The answer is read back so it has the same shape as every other generation answer, takes
  // included.
  return require_generation(ctx, id);
}

std::string export_generation_archive(ServerContext& ctx, const json& g) {
  std::vector<ArchiveEntry> entries;
  json versions = json::array();
  int n = 0;
  // Takes without an audio file are left out of both the zip and the manifest. Files are numbered
  // 1, 2, … in the order of the takes that do have audio, and each whole file is read into memory.
  for (auto& v : g["versions"]) {
    auto path = version_audio(ctx, v["id"]);
    if (!path) continue;
    std::string file = "audio/" + std::to_string(++n) + ".wav";
    entries.push_back({file, read_file(*path)});
    versions.push_back({{"id", v["id"]},
                        {"file", file},
                        {"label", v["label"]},
                        {"is_default", v["is_default"]},
                        {"effects_chain", v["effects_chain"]},
                        {"source_version_id", v["source_version_id"]}});
  }
  // These fields are copied as stored. Import reads each one back with a type check and falls back
  // to a default when it does not fit.
  json fields;
  for (const char* k : {"profile_id", "profile_name", "text", "language", "engine", "model_size", "seed", "instruct",
                        "duration", "is_favorited", "source", "created_at"})
    fields[k] = g[k];
  // What a regenerate runs: with it, the generation may be made again once imported.
  if (auto stored = find_queued_generation(ctx.db, g["id"].get<std::string>()); stored && stored->request.is_object())
    fields["request"] = stored->request;
  // The manifest is pretty-printed with an indent of 2 and inserted as the zip's first entry;
  // import finds it by the name generation.json, not by position.
  json manifest = {{"format", "quillmar-generation"}, {"version", 1}, {"generation", fields}, {"versions", versions}};
  entries.insert(entries.begin(), {"generation.json", manifest.dump(2)});
  return write_zip(entries);
}

// The request of an archived generation that may be made again, as a regenerate reads it: only what the request
// of a new generation holds, each field within the bounds that request is checked against. None when anything is
// missing or out of bounds, or the request speaks another text than the generation: it is then kept as audio only.
std::optional<json> regenerable_request(const json& g) {
  // Only app-made or spoken generations may come back regenerable; any other source, "import"
  // included, stays audio only.
  const std::string source = g.contains("source") && g["source"].is_string() ? g["source"].get<std::string>() : "";
  if (source != "app" && !is_spoken_source(source)) return std::nullopt;
  if (!g.contains("request") || !g["request"].is_object()) return std::nullopt;
  const json& r = g["request"];
  // The lambda takes a pointer to a json type predicate. For example, has("personality",
  // &json::is_boolean) is true only when the key exists and holds a boolean.
  auto has = [&](const char* k, bool (json::*is)() const noexcept) { return r.contains(k) && (r[k].*is)(); };
  auto text_or_null = [&](const char* k) { return r.contains(k) && (r[k].is_string() || r[k].is_null()); };
  auto number_or_null = [&](const char* k) { return r.contains(k) && (r[k].is_number() || r[k].is_null()); };
  // The request's text must equal the generation's text exactly, or a regenerate would speak
  // something other than what the audio says.
  if (!has("text", &json::is_string) || !g.contains("text") || r["text"] != g["text"]) return std::nullopt;
  if (!has("language", &json::is_string) || !tts::is_language(r["language"])) return std::nullopt;
  if (!has("engine", &json::is_string) || !tts::is_engine(r["engine"])) return std::nullopt;
  if (!has("personality", &json::is_boolean) || !has("normalize", &json::is_boolean)) return std::nullopt;
  // Only an integer from 50 to 20000 inclusive passes; 1200.5 or 40 make the whole request
  // unusable.
  if (!has("max_chunk_chars", &json::is_number_integer) || r["max_chunk_chars"] < 50 || r["max_chunk_chars"] > 20000)
    return std::nullopt;
  // Any number from 0 to 5000 inclusive passes, fractions included.
  if (!has("crossfade_ms", &json::is_number) || !(r["crossfade_ms"] >= 0 && r["crossfade_ms"] <= 5000))
    return std::nullopt;
  // These keys must be present, but the preset keys may hold null.
  if (!has("profile_key", &json::is_string) || !text_or_null("preset_engine") || !text_or_null("preset_voice_id"))
    return std::nullopt;
  if (!number_or_null("sample_f0_hz") || !number_or_null("sample_syllables_per_sec")) return std::nullopt;
  if (!r.contains("effects_chain")) return std::nullopt;
  auto chain = parse_effect_chain(r["effects_chain"]);
  if (chain.error) return std::nullopt;
  json out;
  for (const char* k : {"text", "language", "engine", "personality", "max_chunk_chars", "crossfade_ms", "normalize",
                        "preset_engine", "preset_voice_id", "profile_key", "sample_f0_hz", "sample_syllables_per_sec"})
    out[k] = r[k];
  // The chain is stored in the form effect_chain_to_json writes back from the parse, not as the
  // archive spelled it. Keys of the archived request outside the list above are dropped.
  out["effects_chain"] = effect_chain_to_json(chain.chain);
  return out;
}

// An archived creation time, if it reads as one this server writes ("2026-01-31T09:15:02.123456Z").
std::optional<std::string> archived_time(const json& g) {
  // Checks only the shape, with an optional fraction of 1 to 9 digits and an optional Z;
  // regex_match must cover the whole string. Field ranges are not checked, so a month 13 passes. A
  // time that fails the check gives nullopt, leaving the creation time to
  // insert_finished_generation.
  static const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z?)");
  if (!g.contains("created_at") || !g["created_at"].is_string()) return std::nullopt;
  const std::string t = g["created_at"];
  if (!std::regex_match(t, iso)) return std::nullopt;
  return t;
}

json import_generation_archive(ServerContext& ctx, const UploadedFile& file) {
  // The whole archive is read, and the loop below decodes every take into memory, before anything
  // is written. A bad entry therefore refuses the archive with no file or row created.
  auto entries = read_zip_file(file.path());
  const ArchiveEntry* manifest_entry = find_entry(entries, "generation.json");
  if (!manifest_entry) fail(400, "Invalid generation archive: generation.json is missing");
  // Not an object (and so refused below) when malformed, or nested or sized beyond what any manifest needs.
  json m = parse_bounded_json(manifest_entry->data).value;
  if (!m.is_object() || m.value("format", "") != "quillmar-generation" || !m["generation"].is_object() ||
      !m["versions"].is_array() || m["versions"].empty())
    fail(400, "Invalid generation archive: generation.json is not a generation with audio");
  const json& g = m["generation"];
  // Any key that is missing or not a string gets the fallback instead of a type error.
  auto text_of = [&](const char* k, const std::string& fallback) {
    return g.contains(k) && g[k].is_string() ? g[k].get<std::string>() : fallback;
  };
  struct Take {
    AudioBuffer audio;
    json meta;
  };
  std::vector<Take> takes;
  // Each take needs a file entry that exists and decodes within the import limits. A non-empty
  // chain must also parse, but it is only checked: the archived form is what gets stored.
  for (auto& v : m["versions"]) {
    if (!v.is_object() || !v["file"].is_string()) fail(400, "Invalid generation archive: bad version entry");
    const ArchiveEntry* e = find_entry(entries, v["file"].get<std::string>());
    if (!e) fail(400, "Invalid generation archive: missing " + v["file"].get<std::string>());
    try {
      takes.push_back({decode_audio(e->data, kImportedAudioLimits), v});
    } catch (const AudioLimitError& limit) {
      fail(400, "Invalid generation archive: " + e->name + ": " + limit.what());
    } catch (const AudioError&) {
      fail(400, "Invalid generation archive: " + e->name + " is not audio");
    }
    if (v.contains("effects_chain") && v["effects_chain"].is_array() && !v["effects_chain"].empty()) {
      auto parsed = parse_effect_chain(v["effects_chain"]);
      if (parsed.error) fail(400, "Invalid generation archive: " + *parsed.error);
    }
  }
  // An unknown language is replaced by "en" instead of refusing the archive.
  std::string language = text_of("language", "en");
  if (!tts::is_language(language)) language = "en";
  std::optional<std::string> profile_id;
  // The archived profile id is kept only if that profile exists on this server; otherwise the
  // generation has no profile but still keeps the archived profile name.
  if (g.contains("profile_id") && g["profile_id"].is_string() && find_profile(ctx, g["profile_id"]))
    profile_id = g["profile_id"].get<std::string>();
  // With a regenerable request the archived source is kept; without one the source becomes
  // "import", which regenerate refuses.
  const std::optional<json> request = regenerable_request(g);
  std::optional<std::string> instruct;
  // An instruction longer than 2000 bytes is dropped rather than refusing the archive.
  if (g.contains("instruct") && g["instruct"].is_string() && g["instruct"].get<std::string>().size() <= 2000)
    instruct = g["instruct"].get<std::string>();
  std::string id = new_id();
  // Every take's file first, then the generation with all its takes in one commit (see the audio import).
  try {
    std::vector<StoredTake> stored;
    for (auto& t : takes) {
      stored.push_back(store_take_audio(ctx, id, t.audio));
      // Each decoded buffer is released as soon as its file is written, so at most one buffer of
      // stored takes plus the rest remain in memory.
      t.audio = AudioBuffer();
    }
    ctx.db.transaction([&] {
      insert_finished_generation(
          ctx.db, FinishedGeneration{.id = id,
                                     .profile_id = profile_id,
                                     .profile_name = text_of("profile_name", "Imported"),
                                     .text = text_of("text", ""),
                                     .language = language,
                                     .engine = text_of("engine", "qwen"),
                                     .model_size = g.contains("model_size") && g["model_size"].is_string()
                                                       ? std::optional<std::string>(g["model_size"].get<std::string>())
                                                       : std::nullopt,
                                     .is_favorited = g.value("is_favorited", false),
                                     .duration = std::nullopt,
                                     .seed = g.contains("seed") && g["seed"].is_number_integer()
                                                 ? std::optional<long long>(g["seed"].get<long long>())
                                                 : std::nullopt,
                                     .instruct = instruct,
                                     .created_at = archived_time(g),
                                     .source = request ? g["source"].get<std::string>() : "import",
                                     .request = request});
      // Archived version ids are mapped to the new ones as takes are recorded. A source reference
      // therefore resolves only to an earlier take in the list; a forward or unknown reference
      // leaves source_version_id unset.
      std::map<std::string, std::string> new_ids;  // old version id → new one
      bool any_default = false;
      for (auto& t : takes) any_default = any_default || t.meta.value("is_default", false);
      for (size_t i = 0; i < takes.size(); ++i) {
        auto& t = takes[i];
        NewVersion v;
        v.generation_id = id;
        v.label = t.meta.contains("label") && t.meta["label"].is_string() ? t.meta["label"].get<std::string>()
                                                                          : "Version " + std::to_string(i + 1);
        if (t.meta.contains("effects_chain") && t.meta["effects_chain"].is_array())
          v.effects_chain = t.meta["effects_chain"];
        if (t.meta.contains("source_version_id") && t.meta["source_version_id"].is_string()) {
          auto it = new_ids.find(t.meta["source_version_id"]);
          if (it != new_ids.end()) v.source_version_id = it->second;
        }
        // When no take was flagged default, the first one becomes default. When several were
        // flagged, each of them is passed true in turn.
        v.set_default = any_default ? t.meta.value("is_default", false) : i == 0;
        json rec = record_generation_version(ctx, v, stored[i]);
        if (t.meta.contains("id") && t.meta["id"].is_string()) new_ids[t.meta["id"]] = rec["id"];
      }
    });
  } catch (...) {
    remove_generation_files(ctx, id);
    throw;
  }
  return require_generation(ctx, id);
}

// ctx.generations is set in register_generation_routes before any route exists, so the dereference
// has a service behind it in every handler.
GenerationService& service_of(ServerContext& ctx) { return *ctx.generations; }

// ---- generation handlers ---------------------------------------------------------------------------------

void post_generate(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // The "app" source is one of the sources regenerable_request accepts when such a generation is
  // later exported and imported.
  send_json(res, service_of(ctx).create(parse_json_body(req), "app"));
}

// Speech for scripts and agents: spoken (announced on /events/speak), never autoplayed in the main window.
void post_speak(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // get_header_value gives an empty string when the header is absent, so a request without it
  // still goes through with an empty client id.
  send_json(res, create_spoken_generation(ctx, service_of(ctx), parse_json_body(req),
                                          req.get_header_value("X-Quillmar-Client-Id"), "rest"));
}

void post_generate_import(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res) {
  send_json(res, import_audio_generation(ctx, require_file(form, "file")));
}

// The checks run in order: 404 for an unknown id, then 409 while running, then 400 for a completed
// generation.
void retry_generation(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json g = require_generation(ctx, path_param(req));
  if (!is_terminal(g["status"])) fail(409, "Generation is still running");
  if (g["status"] != "failed") fail(400, "Only a failed generation can be retried");
  service_of(ctx).requeue(g["id"]);
  send_json(res, require_generation(ctx, g["id"]));
}

void regenerate(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json g = require_generation(ctx, path_param(req));
  if (!is_terminal(g["status"])) fail(409, "Generation is still running");
  // Every terminal generation except an imported one may be regenerated, failed ones included.
  if (g["source"] == "import") fail(400, "Imported audio cannot be regenerated");
  service_of(ctx).requeue(g["id"]);
  send_json(res, require_generation(ctx, g["id"]));
}

void cancel_generation(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json g = require_generation(ctx, path_param(req));
  if (!service_of(ctx).cancel(g["id"])) fail(400, "Generation is not running");
  send_json(res, {{"message", "Generation is being cancelled"}, {"id", g["id"]}});
}

void stream_generation_status(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // The shared_ptr is copied into the stream's callbacks so the service stays alive for as long as
  // the stream does, after this handler returns.
  std::shared_ptr<GenerationService> service = ctx.generations;
  std::string id = path_param(req);
  // Subscribe before reading the stored status, so that no change between the two is missed.
  auto sub = service->status_bus().subscribe();
  // The stored status becomes the first event, so a client opening the stream after the end still
  // gets the terminal state at once.
  auto row = generation_status(ctx.db, id);
  auto pending = std::make_shared<std::vector<json>>();
  if (!row) {
    pending->push_back({{"id", id}, {"status", "not_found"}, {"error", "Generation not found"}});
  } else {
    const json status = (*row)["status"];
    json first = {{"id", id}, {"status", status}, {"source", (*row)["source"]}};
    // A generation that keeps its takes through a failed regenerate or retry stays completed with the failure as
    // its error: a stream opened for that attempt after it ended must tell that it failed, as the live one did,
    // never that it completed (the screens would play the old take as if it were the new one).
    if (status == "failed" || (status == "completed" && (*row)["error"].is_string())) {
      first["status"] = "failed";
      first["error"] = (*row)["error"];
    } else if (status == "completed") {
      first["duration"] = (*row)["duration"];
    }
    pending->push_back(first);
  }
  // The callback waits on the bus only when no event is pending, keeps only the events named with
  // this id, and writes them in order. It returns false, ending the stream, after the first
  // terminal or not_found event, and the closing callback unsubscribes.
  serve_sse(
      ctx, req, res,
      [sub, pending, id](std::string& out, std::chrono::milliseconds wait, std::stop_token stop) {
        if (pending->empty())
          for (auto& ev : sub->wait(wait, stop))
            if (ev.name == id) pending->push_back(ev.data);
        for (auto& ev : *pending) {
          out += sse_data(ev);
          std::string status = ev.value("status", std::string());
          if (is_terminal(status) || status == "not_found") {
            pending->clear();
            return false;
          }
        }
        pending->clear();
        return true;
      },
      std::chrono::seconds(15), [service, sub] { service->status_bus().unsubscribe(sub); });
}

// ---- history handlers ------------------------------------------------------------------------------------

void get_history(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  HistoryQuery q;
  q.limit = query_int(req, "limit").value_or(50);
  q.offset = query_int(req, "offset").value_or(0);
  // Limit is 50 when absent, must lie in 0–1000, and 0 also means 50. For example, limit=0 gives
  // 50 items, while limit=-1 or limit=1001 answer 422.
  if (q.limit < 0 || q.limit > 1000) fail(422, "Query parameter 'limit' must be between 0 and 1000");
  if (q.offset < 0) fail(422, "Query parameter 'offset' must not be negative");
  if (q.limit == 0) q.limit = 50;
  // An empty profile_id or search is treated as absent, not as a filter that matches nothing.
  if (auto p = query_param(req, "profile_id"); p && !p->empty()) q.profile_id = *p;
  if (auto s = query_param(req, "search"); s && !s->empty()) q.search = *s;
  send_json(res, history_page(ctx, q));
}

void post_history_import(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res) {
  json g = import_generation_archive(ctx, require_file(form, "file"));
  send_json(res, {{"message", "Generation imported successfully"}, {"id", g["id"]}, {"generation", g}});
}

// Deletes the generation's record with `remove` (false: nothing was deleted); its clips go with it (the schema
// cascades), so no story keeps a clip without audio, and the stories that held them are marked changed.
bool delete_with_clips(ServerContext& ctx, const std::string& id, bool (*remove)(Database&, const std::string&)) {
  // The stories are listed before the delete because the cascade removes the clips that link them.
  // They are marked changed only when a row was actually deleted, and the whole step is one
  // transaction.
  bool deleted = false;
  ctx.db.transaction([&] {
    auto stories = list_stories_using(ctx.db, id);
    deleted = remove(ctx.db, id);
    if (deleted)
      for (const auto& story : stories) touch_story(ctx.db, story["id"].get<std::string>());
  });
  return deleted;
}

void delete_failed_history(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  long long deleted = 0;
  // The id list is read once, so a generation can change state while the loop runs; the two checks
  // below skip those.
  for (auto& id : failed_generation_ids(ctx.db)) {
    if (service_of(ctx).is_active(id)) continue;  // retried meanwhile
    // Its files only once its row is gone: one retried (or given a take) since the list was read keeps both.
    if (!delete_with_clips(ctx, id, delete_failed_generation)) continue;
    ++deleted;
    remove_generation_files(ctx, id);
  }
  // Counts only the rows removed in this call.
  send_json(res, {{"deleted", deleted}});
}

void get_history_entry(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, require_generation(ctx, path_param(req)));
}

void delete_history_entry(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_generation(ctx, id);
  // The cancel result is ignored because a generation that is not running is deleted just the
  // same.
  service_of(ctx).cancel(id);
  // The deletion result is also ignored: when a concurrent request removed the row first, this
  // still removes the files and answers 200.
  delete_with_clips(ctx, id, delete_generation_record);
  remove_generation_files(ctx, id);
  send_json(res, {{"message", "Generation deleted"}, {"id", id}});
}

void toggle_history_favorite(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  // A false result means no such generation, so the favourite mark is read back only after a
  // successful toggle.
  if (!toggle_favorite(ctx.db, id)) not_found("Generation");
  json g = require_generation(ctx, id);
  send_json(res, {{"id", id}, {"is_favorited", g["is_favorited"]}});
}

void export_history_entry(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json g = require_generation(ctx, path_param(req));
  // A generation with no takes is refused before an archive is built. Takes whose file is missing
  // are skipped inside export_generation_archive.
  if (g["versions"].empty()) fail(400, "This generation has no audio to export");
  res.set_content(export_generation_archive(ctx, g), "application/zip");
  res.set_header("Content-Disposition", "attachment; filename=\"generation-" + slug(g["text"], 30) + ".quillmar.zip\"");
}

void export_history_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json g = require_generation(ctx, path_param(req));
  auto path = default_version_audio(ctx, g["id"]);
  if (!path) fail(400, "This generation has no audio to export");
  // The download name comes from the first 30 bytes of the text, passed through slug.
  send_file(req, res, *path, "audio/wav", slug(g["text"], 30) + ".wav");
}

// ---- take (version) handlers -----------------------------------------------------------------------------

void get_versions(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, require_generation(ctx, path_param(req))["versions"]);
}

void put_default_version(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Segment 1 is the generation id and segment 2 the take id. Both go to the store, so a take that
  // is not this generation's answers 404.
  std::string gid = path_param(req, 1), vid = path_param(req, 2);
  require_generation(ctx, gid);
  auto version = set_default_version(ctx.db, gid, vid);
  if (!version) not_found("Version");
  send_json(res, *version);
}

void delete_version(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string gid = path_param(req, 1), vid = path_param(req, 2);
  require_generation(ctx, gid);
  VersionRemoval removal = remove_version(ctx.db, gid, vid);
  if (removal.outcome == VersionRemoval::missing) not_found("Version");
  // The store refuses to remove the only remaining take, so a generation that had audio always
  // keeps some.
  if (removal.outcome == VersionRemoval::last_take) fail(409, "The only version of a generation cannot be deleted");
  std::error_code ec;
  // The file is removed only after the store dropped the row; a failed removal is ignored and the
  // answer is still 200.
  fs::remove(data_path(ctx, removal.audio_path), ec);
  send_json(res, {{"message", "Version deleted"}, {"id", vid}});
}

// ---- audio handlers --------------------------------------------------------------------------------------

void get_version_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Looks the take up by its own id alone; no generation id is checked.
  auto path = version_audio(ctx, path_param(req));
  if (!path) not_found("Version");
  send_file(req, res, *path, "audio/wav");
}

void get_generation_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = path_param(req);
  require_generation(ctx, id);
  auto path = default_version_audio(ctx, id);
  // A generation that exists but has no default audio yet answers 404 with its own message, apart
  // from the unknown-generation 404.
  if (!path) fail(404, "Audio not available yet");
  send_file(req, res, *path, "audio/wav");
}

}  // namespace

void register_generation_routes(ServerContext& ctx) {
  // ctx.generations is set before start(), so a handler running as soon as routes serve finds the
  // service. The same shared_ptr is captured by the shutdown hook that stops it.
  auto service = std::make_shared<GenerationService>(ctx, 3);
  ctx.generations = service;
  service->start();
  ctx.on_shutdown([service] { service->stop(); });

  ctx.routes.post(
      "/generate",
      RouteDoc{.summary = "Queues speech generation.",
               .body = "JSON GenerationRequest {profile_id, text, language?, engine?, model_size?, seed?, instruct?, "
                       "max_chunk_chars?, crossfade_ms?, normalize?, effects_chain?, personality?}",
               .answers = {"200 Generation (status loading_model or generating)",
                           "400 engine and voice do not go together", "404 no such profile", "422 bad fields"}},
      with_context(ctx, post_generate));
  ctx.routes.post(
      "/speak",
      RouteDoc{
          .summary =
              "Speech for scripts and agents, announced on /events/speak. The voice: profile_id, else profile (id or "
              "name), else the voice bound to X-Quillmar-Client-Id, else the default voice, else the first profile.",
          .body = "JSON {text, profile_id?, profile?, language?, engine?, ...} (as POST /generate)",
          .answers = {"200 Generation", "400 no voice profile exists", "404 no such profile", "422 bad fields"}},
      with_context(ctx, post_speak));
  ctx.routes.upload("/generate/import",
                    RouteDoc{.summary = "Imports an audio file as a finished generation.",
                             .body = "multipart: file",
                             .answers = {"200 Generation", "400 not audio"}},
                    {"file"}, with_context(ctx, post_generate_import));
  ctx.routes.post(route("/generate/", kSeg, "/retry"),
                  RouteDoc{.summary = "Runs a failed generation again.",
                           .path = {{"generation_id", "generation id"}},
                           .answers = {"200 Generation", "400 not failed", "404 no such generation",
                                       "409 still running"}},
                  with_context(ctx, retry_generation));
  ctx.routes.post(route("/generate/", kSeg, "/regenerate"),
                  RouteDoc{.summary = "Makes another take of a finished generation.",
                           .path = {{"generation_id", "generation id"}},
                           .answers = {"200 Generation", "404 no such generation", "409 still running"}},
                  with_context(ctx, regenerate));
  ctx.routes.post(route("/generate/", kSeg, "/cancel"),
                  RouteDoc{.summary = "Cancels a queued or running generation.",
                           .path = {{"generation_id", "generation id"}},
                           .answers = {"200 {message}", "404 no such generation"}},
                  with_context(ctx, cancel_generation));
  ctx.routes.get(
      route("/generate/", kSeg, "/status"),
      RouteDoc{.summary = "Server-sent events of a generation's status until it finishes.",
               .path = {{"generation_id", "generation id"}},
               .answers = {"200 text/event-stream of {id, status, duration?, error?}", "404 no such generation"}},
      with_context(ctx, stream_generation_status));

  ctx.routes.get(
      "/history",
      RouteDoc{.summary = "Generations, newest first.",
               .query = {{"limit", "at most this many (50)"},
                         {"offset", "skip this many (0)"},
                         {"profile_id", "only this voice"},
                         {"search", "text or voice name contains this"}},
               .answers = {"200 {items: [Generation], total}", "422 bad parameter"}},
      with_context(ctx, get_history));
  ctx.routes.upload("/history/import",
                    RouteDoc{.summary = "Imports a generation archive with its takes. It keeps its text, voice name, "
                                        "engine, seed, instruction, favourite mark and creation time; one exported "
                                        "with the request it was made from may be regenerated, one without it (as "
                                        "archives of imported audio, or made before requests were exported) is "
                                        "kept as imported audio.",
                             .body = "multipart: file",
                             .answers = {"200 Generation", "400 not a generation archive"}},
                    {"file"}, with_context(ctx, post_history_import));
  ctx.routes.del("/history/failed",
                 RouteDoc{.summary = "Deletes every failed generation that has no take to play.",
                          .answers = {"200 {message, deleted}"}},
                 with_context(ctx, delete_failed_history));
  ctx.routes.get(route("/history/", kSeg),
                 RouteDoc{.summary = "One generation with its takes.",
                          .path = {{"generation_id", "generation id"}},
                          .answers = {"200 Generation", "404 no such generation"}},
                 with_context(ctx, get_history_entry));
  ctx.routes.del(route("/history/", kSeg),
                 RouteDoc{.summary = "Deletes a generation and its audio (cancelling it when running).",
                          .path = {{"generation_id", "generation id"}},
                          .answers = {"200 {message}", "404 no such generation"}},
                 with_context(ctx, delete_history_entry));
  ctx.routes.post(route("/history/", kSeg, "/favorite"),
                  RouteDoc{.summary = "Toggles a generation's favourite mark.",
                           .path = {{"generation_id", "generation id"}},
                           .answers = {"200 {id, is_favorited}", "404 no such generation"}},
                  with_context(ctx, toggle_history_favorite));
  ctx.routes.get(route("/history/", kSeg, "/export"),
                 RouteDoc{.summary = "Downloads a generation with its takes as an archive.",
                          .path = {{"generation_id", "generation id"}},
                          .answers = {"200 application/zip", "404 no such generation"}},
                 with_context(ctx, export_history_entry));
  ctx.routes.get(route("/history/", kSeg, "/export-audio"),
                 RouteDoc{.summary = "Downloads a generation's default take.",
                          .path = {{"generation_id", "generation id"}},
                          .answers = {"200 audio/wav", "404 no such generation or no audio"}},
                 with_context(ctx, export_history_audio));

  ctx.routes.get(route("/generations/", kSeg, "/versions"),
                 RouteDoc{.summary = "A generation's takes.",
                          .path = {{"generation_id", "generation id"}},
                          .answers = {"200 [GenerationVersion]", "404 no such generation"}},
                 with_context(ctx, get_versions));
  ctx.routes.put(route("/generations/", kSeg, "/versions/", kSeg, "/set-default"),
                 RouteDoc{.summary = "Makes a take the generation's default.",
                          .path = {{"generation_id", "generation id"}, {"version_id", "take (version) id"}},
                          .answers = {"200 GenerationVersion", "404 no such take"}},
                 with_context(ctx, put_default_version));
  ctx.routes.del(route("/generations/", kSeg, "/versions/", kSeg),
                 RouteDoc{.summary = "Deletes a take (not the last one).",
                          .path = {{"generation_id", "generation id"}, {"version_id", "take (version) id"}},
                          .answers = {"200 {message}", "404 no such take", "409 the last take"}},
                 with_context(ctx, delete_version));

  ctx.routes.get(route("/audio/version/", kSeg),
                 RouteDoc{.summary = "A take's audio.",
                          .path = {{"version_id", "take (version) id"}},
                          .answers = {"200 audio/wav (Range requests answered with 206)", "404 no such take"}},
                 with_context(ctx, get_version_audio));
  ctx.routes.get(
      route("/audio/", kSeg),
      RouteDoc{.summary = "A generation's default take.",
               .path = {{"generation_id", "generation id"}},
               .answers = {"200 audio/wav (Range requests answered with 206)", "404 no such generation or no audio"}},
      with_context(ctx, get_generation_audio));
}

}  // namespace qm
