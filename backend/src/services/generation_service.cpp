#include "generation_service.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "core_store.h"
#include "disk_space.h"
#include "effects_chain.h"
#include "effects_dsp.h"
#include "generations_store.h"
#include "mcp_store.h"
#include "model_store.h"
#include "profile_voice.h"
#include "profiles_store.h"
#include "settings_store.h"
#include "speech_services.h"
#include "tts.h"
#include "ascii_text.h"

namespace qm {

namespace {

const std::set<std::string> kSizes = {"1.7B", "0.6B", "1B", "3B"};

// How often the workers try again to record a failure the database refused.
constexpr std::chrono::seconds kRecordRetry{1};

bool is_sized(const std::string& engine) { return engine == "qwen" || engine == "qwen_custom_voice" || engine == "tada"; }

std::string default_size(const std::string& engine) { return engine == "tada" ? "1B" : "1.7B"; }

// The model a generation with this engine and size speaks with, by its name in the model catalogue.
std::string voice_model_name(const std::string& engine, const std::string& size) {
  if (engine == "qwen") return "qwen-tts-" + size;
  if (engine == "qwen_custom_voice") return "qwen-custom-voice-" + size;
  if (engine == "chatterbox") return "chatterbox-tts";
  if (engine == "chatterbox_turbo") return "chatterbox-turbo";
  if (engine == "tada") return size == "3B" ? "tada-3b-ml" : "tada-1b";
  return engine;  // luxtts, kokoro
}

size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string effect_label(const json& chain) {
  std::string label;
  for (auto& step : chain) {
    if (step.contains("enabled") && step["enabled"].is_boolean() && !step["enabled"].get<bool>()) continue;
    if (!label.empty()) label += " + ";
    label += step.value("type", std::string("effect"));
  }
  return label.empty() ? "Effects" : label;
}

}  // namespace

bool is_spoken_source(const std::string& source) { return source == "mcp" || source == "rest"; }

namespace {

std::chrono::milliseconds busy_patience() {
  if (const char* v = std::getenv("QUILLMAR_DB_BUSY_PATIENCE_MS"); v && *v) {
    try {
      const long long ms = std::stoll(v);
      if (ms >= 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::minutes(2);
}

}  // namespace

GenerationService::GenerationService(ServerContext& ctx, size_t workers)
    : ctx_(ctx), worker_count_(workers), busy_patience_(busy_patience()) {}

GenerationService::~GenerationService() { stop(); }

void GenerationService::start() {
  migrate_profile_voices(ctx_.db);
  // Generations that were under way when the server last stopped are taken up again.
  for (const auto& g : unfinished_generations(ctx_.db)) {
    queue_.push_back(Job{g.id});
  }
  for (size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void GenerationService::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (auto& [id, job] : running_) *job.cancelled = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // A last try; what is still refused keeps its running status and is generated again at the next start.
  record_unrecorded();
}

json GenerationService::create(const json& body, const std::string& source) {
  std::string profile_id = require_string(body, "profile_id");
  std::string text = require_string(body, "text");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) fail(422, "Field 'text' must not be empty");
  if (utf8_length(text) > 50000) fail(422, "Field 'text' must be at most 50000 characters");
  std::string engine = opt_string(body, "engine").value_or("qwen");
  if (engine.empty()) engine = "qwen";
  if (!tts::is_engine(engine)) fail(422, "Unknown engine '" + engine + "'");
  auto size = opt_string(body, "model_size");
  if (size && !kSizes.count(*size)) fail(422, "Unknown model size '" + *size + "'");
  auto seed = opt_int(body, "seed");
  auto instruct = opt_string(body, "instruct");
  if (instruct && utf8_length(*instruct) > 500) fail(422, "Field 'instruct' must be at most 500 characters");
  bool personality = opt_bool(body, "personality").value_or(false);
  long long max_chunk = opt_int(body, "max_chunk_chars").value_or(800);
  require_range("max_chunk_chars", static_cast<double>(max_chunk), 50, 20000);
  double crossfade = opt_number(body, "crossfade_ms").value_or(50);
  require_range("crossfade_ms", crossfade, 0, 5000);
  bool normalize = opt_bool(body, "normalize").value_or(true);
  json chain = json::array();
  if (body.contains("effects_chain") && !body["effects_chain"].is_null()) {
    auto parsed = parse_effect_chain(body["effects_chain"]);
    if (parsed.error) fail(422, *parsed.error);
    chain = effect_chain_to_json(parsed.chain);
  }

  json profile = require_profile(ctx_, profile_id);
  std::string language = opt_string(body, "language").value_or(profile["language"].get<std::string>());
  if (!tts::is_language(language)) fail(422, "Unsupported language '" + language + "'");
  std::string voice_type = profile["voice_type"].is_string() ? profile["voice_type"].get<std::string>() : "cloned";
  if (voice_type == "preset") {
    std::string preset_engine = profile["preset_engine"].is_string() ? profile["preset_engine"].get<std::string>() : "";
    if (engine != preset_engine)
      fail(400, "The built-in voice '" + profile["name"].get<std::string>() + "' speaks only with the " +
                    preset_engine + " engine");
  } else if (tts::is_preset_only(engine) && voice_type != "designed") {
    fail(400, "The " + engine + " engine speaks only with its built-in voices");
  }

  // A voice made from samples follows them; built-in voices keep their own character.
  voice::Traits sample;
  if (voice_type != "preset") sample = profile_voice_traits(ctx_, profile_id);
  auto or_null = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };

  json request = {
      {"text", text},
      {"language", language},
      {"engine", engine},
      {"personality", personality},
      {"max_chunk_chars", max_chunk},
      {"crossfade_ms", crossfade},
      {"normalize", normalize},
      {"effects_chain", chain},
      // The voice is fixed at request time, so a retry sounds the same even if the profile changes or goes.
      {"preset_engine", profile["preset_engine"]},
      {"preset_voice_id", profile["preset_voice_id"]},
      {"profile_key", profile_id},
      {"sample_f0_hz", or_null(sample.f0_hz)},
      {"sample_syllables_per_sec", or_null(sample.syllables_per_sec)},
  };
  // The engine's model is installed the first time a generation uses it, as a download the screens follow, so the
  // Models page never lists as missing an engine that has just spoken.
  if (const ModelSpec* spec = find_model(voice_model_name(engine, size.value_or(default_size(engine)))))
    (void)speech_services(ctx_).models.start_download(*spec);
  std::string id = new_id();
  std::string status = tts::is_loaded() ? "generating" : "loading_model";
  insert_queued_generation(
      ctx_.db, {.id = id,
                .profile_id = profile_id,
                .profile_name = profile["name"].get<std::string>(),
                .text = text,
                .language = language,
                .engine = engine,
                .model_size = is_sized(engine) ? std::optional<std::string>(size.value_or(default_size(engine)))
                                               : std::nullopt,
                .seed = seed,
                .instruct = engine == "qwen_custom_voice" ? instruct : std::nullopt,
                .status = status,
                .source = source,
                .request = request});
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{id});
  }
  cv_.notify_one();
  return require_generation(ctx_, id);
}

void GenerationService::requeue(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (running_.count(id)) fail(409, "Generation is already running");
  for (auto& j : queue_)
    if (j.id == id) fail(409, "Generation is already queued");
  auto stored = find_queued_generation(ctx_.db, id);
  if (!stored) not_found("Generation");
  json request = stored->request;
  if (!request.is_object()) fail(400, "This generation cannot be generated again");
  // Written by earlier versions, which replaced every take on a retry: no attempt does now.
  request.erase("new_take");
  requeue_generation(ctx_.db, id, tts::is_loaded() ? "generating" : "loading_model", request);
  queue_.push_back(Job{id});
  cv_.notify_one();
}

bool GenerationService::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(id); it != running_.end()) {
      *it->second.cancelled = true;
      return true;
    }
    // Ended already, its failure waiting to be recorded.
    if (unrecorded_.count(id)) return true;
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.id == id; });
    if (it == queue_.end()) return false;
    queue_.erase(it);
  }
  std::string source;
  try {
    if (auto stored = find_queued_generation(ctx_.db, id)) source = stored->source;
  } catch (const std::exception&) {
    // Out of the queue already: it ends failed all the same, only without its speak-end event.
  }
  if (auto outcome = mark_failed(id, source, "Generation cancelled")) publish(*outcome);
  return true;
}

bool GenerationService::is_active(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (running_.count(id)) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) { return j.id == id; });
}

json GenerationService::active_tasks() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, job] : running_) ids.push_back(id);
    for (auto& job : queue_) ids.push_back(job.id);
  }
  json out = json::array();
  for (auto& id : ids) {
    auto g = find_queued_generation(ctx_.db, id);
    if (!g) continue;
    out.push_back({{"task_id", id},
                   {"generation_id", id},
                   {"status", g->status},
                   {"engine", g->engine},
                   {"profile_id", g->profile_id},
                   {"text_preview", g->text.substr(0, 80)},
                   {"started_at", g->created_at}});
  }
  return out;
}

void GenerationService::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && queue_.empty()) {
        if (unrecorded_.empty()) {
          cv_.wait(lock);
        } else if (cv_.wait_for(lock, kRecordRetry) == std::cv_status::timeout) {
          lock.unlock();
          record_unrecorded();
          lock.lock();
        }
      }
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
      running_[job.id] = job;
    }
    std::optional<Outcome> outcome;
    try {
      outcome = run(job);
    } catch (const std::exception& e) {
      // Not even its stored request could be read: it ends failed all the same.
      std::cerr << "ERROR:    generation " << job.id << " failed: " << e.what() << std::endl;
      outcome = mark_failed(job.id, "", failure_text(e));
    }
    {
      std::lock_guard lock(mutex_);
      running_.erase(job.id);
    }
    if (outcome) publish(*outcome);
    // A busy queue leaves no quiet moment to try again in: after each job, then.
    record_unrecorded();
  }
}

void GenerationService::set_status(const std::string& id, const std::string& status, const json& extra) {
  set_generation_status(ctx_.db, id, status);
  json event = {{"id", id}, {"status", status}};
  for (auto& [k, v] : extra.items()) event[k] = v;
  status_bus_.publish(id, event);
}

void GenerationService::through_busy(const std::function<void()>& fn, const std::function<bool()>& cancelled) {
  const auto until = std::chrono::steady_clock::now() + busy_patience_;
  for (;;) {
    try {
      fn();
      return;
    } catch (const DbBusy& e) {
      if (std::chrono::steady_clock::now() >= until) throw;
      std::cerr << "WARNING:  a generation waits for the database, held by another program: " << e.what()
                << std::endl;
    }
    // Each try has waited the busy timeout already; a short pause lets the holder finish between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if (stopping || cancelled()) throw tts::Cancelled();
  }
}

std::optional<GenerationService::Outcome> GenerationService::mark_failed(const std::string& id,
                                                                         const std::string& source,
                                                                         const std::string& error) {
  Outcome outcome{id, {{"id", id}, {"status", "failed"}, {"error", error}, {"source", source}}, source};
  try {
    fail_generation(ctx_.db, id, error);
    return outcome;
  } catch (const std::exception& e) {
    std::cerr << "ERROR:    the failure of generation " << id << " cannot be recorded yet: " << e.what() << std::endl;
  }
  {
    std::lock_guard lock(mutex_);
    unrecorded_[id] = std::move(outcome);
  }
  cv_.notify_one();  // a worker waiting for work now waits to try again
  return std::nullopt;
}

void GenerationService::record_unrecorded() {
  std::map<std::string, Outcome> due;
  {
    std::lock_guard lock(mutex_);
    // Not while its worker still holds it: the event goes out only once the job has left the running set.
    for (auto it = unrecorded_.begin(); it != unrecorded_.end();) {
      if (running_.count(it->first)) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      due.insert(unrecorded_.extract(it));
      it = next;
    }
  }
  if (due.empty()) return;
  std::vector<Outcome> recorded;
  for (auto it = due.begin(); it != due.end();) {
    try {
      fail_generation(ctx_.db, it->first, it->second.status_event["error"].get<std::string>());
      recorded.push_back(std::move(it->second));
      it = due.erase(it);
    } catch (const std::exception&) {
      ++it;  // still refused (the log told the first refusal)
    }
  }
  if (!due.empty()) {
    std::lock_guard lock(mutex_);
    unrecorded_.merge(due);
  }
  for (const auto& outcome : recorded) publish(outcome);
}

void GenerationService::publish(const Outcome& o) {
  status_bus_.publish(o.id, o.status_event);
  if (is_spoken_source(o.source))
    ctx_.speak_events.publish("speak-end", {{"generation_id", o.id}, {"status", o.status_event["status"]}});
}

std::optional<GenerationService::Outcome> GenerationService::run(const Job& job) {
  auto stored = find_queued_generation(ctx_.db, job.id);
  if (!stored) return std::nullopt;
  const std::string source = stored->source;
  json request = stored->request;
  if (!request.is_object()) return mark_failed(job.id, source, "The stored request of this generation is unreadable");
  bool spoken = is_spoken_source(source);
  if (spoken) ctx_.speak_events.publish("speak-start", {{"generation_id", job.id}});
  auto cancelled = [&] { return job.cancelled->load(); };
  try {
    if (!tts::is_loaded()) {
      through_busy([&] { set_status(job.id, "loading_model", {{"source", source}}); }, cancelled);
      tts::warm_up();
    }
    through_busy([&] { set_status(job.id, "generating", {{"source", source}}); }, cancelled);

    std::string engine = request.value("engine", std::string("qwen"));
    std::string language = request.value("language", std::string("en"));
    const tts::PresetVoice* preset = nullptr;
    if (request["preset_engine"].is_string() && request["preset_voice_id"].is_string())
      preset = tts::find_preset(request["preset_engine"], request["preset_voice_id"]);
    tts::Request synth;
    synth.text = request.value("text", std::string());
    if (engine == "chatterbox_turbo") synth.text = tts::strip_tags(synth.text);
    voice::Traits sample;
    if (request.contains("sample_f0_hz") && request["sample_f0_hz"].is_number())
      sample.f0_hz = request["sample_f0_hz"].get<double>();
    if (request.contains("sample_syllables_per_sec") && request["sample_syllables_per_sec"].is_number())
      sample.syllables_per_sec = request["sample_syllables_per_sec"].get<double>();
    synth.voice = tts::choose_voice(engine, language, preset, request.value("profile_key", std::string()), sample);
    // Checked when the request was made; a stored row is read back within the same bounds.
    synth.max_chunk_chars = static_cast<size_t>(std::clamp(request.value("max_chunk_chars", 800LL), 50LL, 20000LL));
    synth.crossfade_ms = request.value("crossfade_ms", 50.0);
    synth.normalize = request.value("normalize", true);
    AudioBuffer audio = tts::synthesize(synth, cancelled);
    if (cancelled()) throw tts::Cancelled();

    json chain = request.value("effects_chain", json::array());
    AudioBuffer processed;
    if (chain.is_array() && !chain.empty()) {
      auto parsed = parse_effect_chain(chain);
      if (parsed.error) throw std::runtime_error(*parsed.error);
      if (auto error = effect_work_error(parsed.chain, audio.duration())) throw std::runtime_error(*error);
      processed = audio;
      if (!apply_effect_chain(processed.samples, processed.sample_rate, processed.channels, parsed.chain, cancelled))
        throw tts::Cancelled();
    }

    // The attempt's takes go in together with its completion, or not at all: the files first, then the records in
    // one commit. A failure in between (a full disk, a cancel) leaves the generation as it was, its earlier takes
    // and the one that plays untouched; a file whose removal is cut short is a leftover the next start sweeps.
    std::vector<StoredTake> files;
    double duration = 0;
    try {
      files.push_back(store_take_audio(ctx_, job.id, audio));
      if (!processed.empty()) files.push_back(store_take_audio(ctx_, job.id, processed));
      if (cancelled()) throw tts::Cancelled();
      const auto record = [&] {
        ctx_.db.transaction([&] {
          long long takes = clean_take_count(ctx_.db, job.id);
          NewVersion clean;
          clean.generation_id = job.id;
          clean.label = takes == 0 ? "Original" : "Take " + std::to_string(takes + 1);
          clean.set_default = processed.empty();
          json clean_version = record_generation_version(ctx_, clean, files[0]);
          duration = files[0].duration;
          if (files.size() > 1) {
            NewVersion fx;
            fx.generation_id = job.id;
            fx.label = effect_label(chain);
            fx.effects_chain = chain;
            fx.source_version_id = clean_version["id"].get<std::string>();
            fx.set_default = true;
            record_generation_version(ctx_, fx, files[1]);
            duration = files[1].duration;
          }
          complete_generation(ctx_.db, job.id, duration);
        });
      };
      through_busy(record, cancelled);
    } catch (...) {
      for (const auto& file : files) {
        std::error_code ec;
        fs::remove(data_path(ctx_, file.audio_path), ec);
      }
      throw;
    }
    return Outcome{job.id, {{"id", job.id}, {"status", "completed"}, {"duration", duration}, {"source", source}}, source};
  } catch (const tts::Cancelled&) {
    bool shutting_down;
    {
      std::lock_guard lock(mutex_);
      shutting_down = stopping_;
    }
    // At shutdown the generation keeps its running status and is taken up again on the next start.
    if (shutting_down) return std::nullopt;
    return mark_failed(job.id, source, "Generation cancelled");
  } catch (const std::exception& e) {
    return mark_failed(job.id, source, failure_text(e));
  }
}

namespace {

// The body's profile (by id, or by id or name), else the voice bound to the calling agent, else the default voice
// of the capture settings, else the first profile.
std::string spoken_profile(ServerContext& ctx, const json& body, const std::string& client_id) {
  if (auto id = opt_string(body, "profile_id")) return *id;
  if (auto name = opt_string(body, "profile")) {
    auto id = profile_id_by_id_or_name(ctx.db, *name);
    if (!id) not_found("Profile '" + *name + "'");
    return *id;
  }
  auto existing = [&](const json& id) -> std::optional<std::string> {
    if (!id.is_string()) return std::nullopt;
    if (!profile_exists(ctx.db, id.get<std::string>())) return std::nullopt;
    return id.get<std::string>();
  };
  try {
    if (!client_id.empty())
      if (auto bound = bound_profile(ctx.db, client_id))
        if (auto id = existing(*bound)) return *id;
    if (auto id = existing(load_capture_settings(ctx.db).value("default_playback_voice_id", json()))) return *id;
  } catch (const DbError&) {
    // Bindings or settings not set up: fall through to the first profile.
  }
  auto first = first_profile_id(ctx.db);
  if (!first) fail(400, "No voice profile exists yet");
  return *first;
}

}  // namespace

json create_spoken_generation(ServerContext& ctx, GenerationService& service, json body, const std::string& client_id,
                              const std::string& source) {
  std::string profile_id = spoken_profile(ctx, body, std::string(trim_space(client_id)));
  json profile = require_profile(ctx, profile_id);
  body["profile_id"] = profile_id;
  if (!body.contains("engine") || body["engine"].is_null()) {
    if (profile["default_engine"].is_string()) body["engine"] = profile["default_engine"];
    else if (profile["preset_engine"].is_string()) body["engine"] = profile["preset_engine"];
  }
  if (!body.contains("effects_chain") && profile["effects_chain"].is_array())
    body["effects_chain"] = profile["effects_chain"];
  return service.create(body, source);
}

}  // namespace qm
