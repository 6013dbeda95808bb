// Captures: dictations and imported audio, stored with their audio and transcripts; plus plain transcription
// and the readiness of the two models dictation needs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "captures_store.h"
#include "disk_space.h"
#include "routes.h"
#include "settings_store.h"
#include "speech_services.h"

namespace qm {

namespace {

fs::path capture_audio_path(ServerContext& ctx, const DbRow& row) {
  return ctx.path("captures") / row["audio_file"].get<std::string>();
}

std::string form_text(const UploadForm& form, const std::string& field) {
  auto v = form_value(form, field);
  return v ? *v : std::string();
}

// A form field holding a whole number; nullopt when it is absent, 422 with `message` when it holds anything else.
std::optional<long long> form_whole_number(const UploadForm& form, const std::string& field,
                                           const std::string& message) {
  auto text = form_value(form, field);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*text, &used);
    if (used == text->size()) return n;
  } catch (const std::exception&) {
  }
  fail(422, message);
}

// When the take was spoken, from the form's milliseconds since the epoch, written as the server writes times.
std::optional<std::string> recorded_at(const UploadForm& form) {
  constexpr long long kLastMillisecondOf9999 = 253402300799999;
  const std::string message = "Form field 'recorded_at' must be when the take was spoken, in milliseconds since 1970";
  auto ms = form_whole_number(form, "recorded_at", message);
  if (!ms) return std::nullopt;
  if (*ms < 0 || *ms > kLastMillisecondOf9999) fail(422, message);
  return iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms)));
}

std::optional<std::string> nonempty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// The id a client gives a take of its own making: a few dozen plain characters.
std::optional<std::string> take_id(const UploadForm& form) {
  auto id = nonempty(form_value(form, "take_id"));
  if (!id) return std::nullopt;
  const bool plain = id->size() <= 128 && std::all_of(id->begin(), id->end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
                     });
  if (!plain) fail(422, "Form field 'take_id' must be the take's id: at most 128 letters, digits, '-', '_', '.' or ':'");
  return id;
}

// A hash of the upload's bytes (64-bit FNV-1a, in hex): with its size, what tells a take sent again by a client
// that names no take from another recording of the same moment.
// An upload that cannot be read (no descriptor left, an I/O error) is a failure of the server's, not the hash of
// nothing: that hash would make every such upload of one size the same take.
std::string upload_hash(const UploadedFile& file) {
  std::ifstream in(file.path(), std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read the upload");
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::vector<char> block(std::size_t{1} << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h ^= static_cast<unsigned char>(block[static_cast<std::size_t>(i)]);
      h *= 0x100000001b3ull;
    }
  }
  if (in.bad()) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read the upload");
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// A take id sent again with other audio (or from another source) names another recording, which is refused: the
// capture stored under the id stays as it is, and this audio is not taken for it.
void refuse_other_recording(const DbRow& stored, const TakeKey& take) {
  if (!same_upload(stored, take))
    fail(422, "The take id '" + take.take_id.value_or("") + "' was already used for another recording");
}

// Where a recording is first read: an empty one is refused as the decoder would refuse it.
void refuse_empty(const UploadedFile& recording) {
  if (recording.size() == 0) fail(400, "Audio file is empty or corrupt");
}

// Whole-record answers for the capture routes.
void answer_capture(ServerContext& ctx, httplib::Response& res, const std::string& id, int status = 200) {
  send_json(res, capture_json(require_capture(ctx.db, id)), status);
}

json readiness_entry(SpeechServices& s, const std::string& model_name) {
  const ModelSpec* spec = find_model(model_name);
  std::uintmax_t bytes = model_source_size(*spec);
  json size = bytes ? json(std::round(static_cast<double>(bytes) / 1e5) / 10.0) : json(nullptr);
  return {{"ready", s.models.installed(model_name)},
          {"model_name", model_name},
          {"display_name", spec->display_name},
          {"size_mb", size}};
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_captures(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  long long limit = query_int(req, "limit").value_or(50);
  long long offset = query_int(req, "offset").value_or(0);
  if (limit < 1 || limit > 1000) fail(422, "Query parameter 'limit' must be between 1 and 1000");
  if (offset < 0) fail(422, "Query parameter 'offset' must not be negative");
  send_json(res, list_captures(ctx.db, limit, offset));
}

// Why a take's words could not be had; the capture keeps its audio all the same.
struct TranscriptionFailure {
  // "language" (no recognition for it), "busy" (the recogniser), "failed", kInterrupted (its client left)
  std::string kind;
  std::string detail;
};
constexpr const char* kInterrupted = "interrupted";
constexpr const char* kRecognitionStoppedText = "The transcription stopped: its client left or the server is stopping";

TranscriptionFailure transcription_failure(const HttpError& e, bool language_step) {
  std::string detail = e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump();
  if (language_step) return {"language", detail};
  return {e.status == 503 ? "busy" : "failed", detail};
}

// A stored capture's audio as the recogniser takes it.
AudioBuffer stored_audio(const fs::path& audio_path) {
  try {
    return decode_file_mono_at(audio_path, kRecognizerSampleRate);
  } catch (const AudioError& e) {
    fail(500, std::string("The capture's audio cannot be read: ") + e.what());
  }
}

// The words of a stored capture, heard again from its audio with a place among the recognitions. Throws
// RecognitionStopped when `client` stops.
std::string transcribe_stored(ServerContext& ctx, SpeechServices& services, const DbRow& row, const std::string& stt,
                              const ClientStop& client) {
  const fs::path audio_path = capture_audio_path(ctx, row);
  std::error_code size_error;
  const std::uint64_t bytes = fs::file_size(audio_path, size_error);
  auto place = services.recognitions.enter({.bytes = size_error ? 0 : bytes}, client.token());
  return transcribe(services, stored_audio(audio_path), stt, client.token());
}

// A take sent again whose words were not had the first time because its client left: they are had now, while this
// client waits for them, on the road its first send took (a dictated take goes first, on a decoder kept for takes
// when one is free). What cannot be had is answered as for a first send: a dictated take refused as busy is
// refused again (503 with Retry-After; the client keeps it and sends it later), while any other failure is kept
// on the capture and answered with it. A client that left again, or a server stopping, leaves it as it was.
DbRow words_again(ServerContext& ctx, SpeechServices& services, const DbRow& stored, const ClientStop& client) {
  if (stored["error_kind"] != kInterrupted) return stored;
  const std::string id = stored["id"];
  const bool dictation = stored["source"] == "dictation";
  try {
    const std::string stt = stored["stt_model"].is_string() ? stored["stt_model"].get<std::string>() : "turbo";
    const fs::path audio_path = capture_audio_path(ctx, stored);
    std::error_code size_error;
    const std::uint64_t bytes = fs::file_size(audio_path, size_error);
    AudioBuffer audio;
    const std::string text = transcribe_take(
        services, audio, [&] { return stored_audio(audio_path); }, stt, std::nullopt, dictation,
        size_error ? 0 : bytes, client.token());
    set_capture_transcript(ctx.db, id, text, stt,
                           stored["language"].is_string() ? stored["language"].get<std::string>() : "en");
  } catch (const HttpError& e) {
    if (dictation && e.status == 503) throw;
    const TranscriptionFailure failure = transcription_failure(e, false);
    set_capture_failure(ctx.db, id, failure.kind, failure.detail);
  } catch (const RecognitionStopped&) {
  } catch (const std::system_error& e) {
    // With its audio gone the words cannot be had again; any other failure is the server's, answered as such, and
    // the take is sent again later.
    if (failure_answer(e).status != 404) throw;
  }
  return require_capture(ctx.db, id);
}

void post_capture(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res) {
  const auto& file = require_file(form, "file");
  std::string source = form_text(form, "source");
  if (source.empty()) source = "file";
  if (source != "dictation" && source != "recording" && source != "file")
    fail(422, "Form field 'source' must be \"dictation\", \"recording\" or \"file\"");
  json settings = load_capture_settings(ctx.db);
  std::string stt = transcription_model_setting(
      nonempty(form_value(form, "stt_model")).value_or(settings["stt_model"].get<std::string>()));
  // A language the request itself names and nobody can hear is the caller's mistake: nothing is stored. The
  // settings' language is the user's: the recording is kept, without words, and says why.
  auto asked_language = nonempty(form_value(form, "language"));
  if (asked_language) transcription_language(asked_language);
  std::string language = asked_language.value_or(settings["language"].get<std::string>());
  auto spoken_at = recorded_at(form);
  auto transcription = nonempty(form_value(form, "transcription"));
  // A take its client names is matched by its id; one only dated (an older client) by its moment and its bytes.
  std::optional<TakeKey> take;
  if (auto named = take_id(form); named || spoken_at)
    take = TakeKey{.take_id = named,
                   .source = source,
                   .recorded_at = spoken_at.value_or(""),
                   .upload_bytes = static_cast<long long>(file.size()),
                   .upload_hash = upload_hash(file)};

  SpeechServices& services = speech_services(ctx);
  ClientStop client(ctx);
  // The take sent again once its first answer was lost: it is stored already.
  if (take) {
    if (auto stored = find_take(ctx.db, *take)) {
      if (transcription) services.sessions.take(*transcription);
      refuse_other_recording(*stored, *take);
      send_json(res, capture_json(words_again(ctx, services, *stored, client)));
      return;
    }
  }
  // Stored first, a block at a time: a recording is never held whole at its own rate and channels (an hour of it
  // could take gigabytes). Audio that cannot be read is refused here. The file goes again unless the capture is
  // recorded.
  const std::string id = new_id();
  const fs::path audio_path = ctx.path("captures") / (id + ".wav");
  refuse_empty(file);
  const StoredWav stored = store_upload_wav(file.path(), audio_path);
  bool recorded = false;
  try {
    std::optional<TranscriptionFailure> failure;
    std::string text;
    AudioBuffer audio;  // as the recogniser takes it
    bool decoded = false;
    bool decode_tried = false;
    auto decode = [&] {
      decode_tried = true;
      AudioBuffer read = decode_file_for_recognition(file.path());
      decoded = true;
      return read;
    };
    try {
      language = transcription_language(language);
    } catch (const HttpError& e) {
      failure = transcription_failure(e, true);
      if (transcription) services.sessions.take(*transcription);  // its words are of no use: give the decoder back
    }
    if (!failure) {
      // A take transcribed while it was recorded: only its last moments are left to decode.
      // A recogniser that is busy, or cannot open or decode, keeps the take without words.
      try {
        text = transcribe_take(services, audio, decode, stt, transcription, source == "dictation", file.size(),
                               client.token());
      } catch (const HttpError& e) {
        if (decode_tried && !decoded) throw;
        // A dictated take refused as busy is not stored: stored without words, it would never get them (no
        // screen transcribes a capture again), while the app keeps the take and sends it again, when it gets
        // them. A recording refused so is kept without words, as ever.
        if (source == "dictation" && e.status == 503) throw;
        failure = transcription_failure(e, false);
      } catch (const RecognitionStopped&) {
        // Kept all the same (a take is never lost), without words: nobody waits for them now, and a recording
        // whose client left must not hold a place that a take being dictated waits for. Sent again, the take is
        // transcribed then.
        failure = TranscriptionFailure{kInterrupted, client.client_left()
                                                         ? "The recognition stopped when the client left"
                                                         : "The recognition stopped when the server stopped"};
      }
    }
    recorded = insert_capture(
        ctx.db, NewCapture{.id = id,
                           .source = source,
                           .audio_file = audio_path.filename().string(),
                           .transcript = text,
                           .language = language,
                           .stt_model = stt,
                           .duration_ms = static_cast<long long>(std::llround(stored.duration() * 1000.0)),
                           .auto_refine = !failure && settings["auto_refine"].get<bool>(),
                           .allow_auto_paste = settings["allow_auto_paste"].get<bool>(),
                           .error_kind = failure ? std::optional(failure->kind) : std::nullopt,
                           .error_detail = failure ? std::optional(failure->detail) : std::nullopt,
                           .recorded_at = spoken_at,
                           .take = take});
  } catch (...) {
    std::error_code ec;
    fs::remove(audio_path, ec);
    throw;
  }
  if (!recorded) {  // the same take, sent twice at once: the other send stored it
    std::error_code ec;
    fs::remove(audio_path, ec);
    const DbRow other = *find_take(ctx.db, *take);
    refuse_other_recording(other, *take);
    send_json(res, capture_json(other));
    return;
  }
  answer_capture(ctx, res, id);
}

void get_capture(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  answer_capture(ctx, res, path_param(req));
}

void delete_capture_route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  DbRow row = require_capture(ctx.db, path_param(req));
  delete_capture(ctx.db, row["id"]);
  std::error_code ec;
  fs::remove(capture_audio_path(ctx, row), ec);
  send_json(res, {{"message", "Capture deleted"}, {"id", row["id"]}});
}

void get_capture_audio(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  DbRow row = require_capture(ctx.db, path_param(req));
  send_file(req, res, capture_audio_path(ctx, row), "audio/wav");
}

void refine_capture(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body_or_empty(req);
  DbRow row = require_capture(ctx.db, path_param(req));
  json settings = load_capture_settings(ctx.db);
  // Options sent with the request win over the stored settings; only known switches are read.
  json overrides = json::object();
  for (const char* k : {"smart_cleanup", "self_correction", "preserve_technical", "llm_model"})
    if (body.contains(k) && !body[k].is_null()) overrides[k] = body[k];
  json effective = settings;
  if (!overrides.empty()) {
    // The overrides apply to this refinement only; the stored settings stay as they are.
    for (auto& [k, v] : overrides.items()) {
      if (k == "llm_model") {
        if (!v.is_string() || (v != "0.6B" && v != "1.7B" && v != "4B"))
          fail(422, "Field 'llm_model' must be one of \"0.6B\", \"1.7B\", \"4B\"");
      } else if (!v.is_boolean()) {
        fail(422, "Field '" + k + "' must be a boolean");
      }
      effective[k] = v;
    }
  }
  RefineOptions options{effective["smart_cleanup"].get<bool>(), effective["self_correction"].get<bool>(),
                        effective["preserve_technical"].get<bool>()};
  std::string llm = effective["llm_model"].get<std::string>();
  auto vocab = speech_services(ctx).vocabulary(refinement_model_name(llm));
  std::string refined = refine_transcript(row["transcript_raw"].get<std::string>(), options, vocab.get());
  std::string id = row["id"];
  set_capture_refinement(ctx.db, id, refined, llm);
  answer_capture(ctx, res, id);
}

void retranscribe_capture(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body_or_empty(req);
  DbRow row = require_capture(ctx.db, path_param(req));
  json settings = load_capture_settings(ctx.db);
  auto model_opt = opt_string(body, "stt_model");
  if (!model_opt) model_opt = opt_string(body, "model");
  std::string stt =
      transcription_model_setting(nonempty(model_opt).value_or(settings["stt_model"].get<std::string>()));
  std::string language = transcription_language(
      nonempty(opt_string(body, "language")).value_or(settings["language"].get<std::string>()));
  SpeechServices& services = speech_services(ctx);
  ClientStop client(ctx);
  std::string text;
  try {
    text = transcribe_stored(ctx, services, row, stt, client);
  } catch (const RecognitionStopped&) {
    fail(503, kRecognitionStoppedText);
  }
  std::string id = row["id"];
  set_capture_transcript(ctx.db, id, text, stt, language);
  answer_capture(ctx, res, id);
}

void post_transcribe(ServerContext& ctx, const httplib::Request&, const UploadForm& form, httplib::Response& res) {
  const auto& file = require_file(form, "file");
  json settings = load_capture_settings(ctx.db);
  transcription_language(nonempty(form_value(form, "language")));
  std::string stt = transcription_model_setting(
      nonempty(form_value(form, "model")).value_or(settings["stt_model"].get<std::string>()));
  SpeechServices& services = speech_services(ctx);
  double duration = 0;
  std::string text;
  // Nobody waits for the words of a client that left: its recognition stops, waiting or running.
  ClientStop client(ctx);
  try {
    auto place = services.recognitions.enter({.bytes = file.size()}, client.token());
    refuse_empty(file);
    AudioBuffer audio = decode_file_for_recognition(file.path());
    duration = audio.duration();
    text = transcribe(services, audio, stt, client.token());
  } catch (const RecognitionStopped&) {
    fail(503, kRecognitionStoppedText);
  }
  send_json(res, {{"text", text}, {"duration", duration}, {"language", "en"}});
}

void post_transcription_session(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body_or_empty(req);
  json settings = load_capture_settings(ctx.db);
  transcription_language(nonempty(opt_string(body, "language")));
  std::string stt = transcription_model_setting(
      nonempty(opt_string(body, "model")).value_or(settings["stt_model"].get<std::string>()));
  try {
    std::string id = open_transcription_session(speech_services(ctx), stt);
    send_json(res, {{"id", id}, {"sample_rate", kRecognizerSampleRate}});
  } catch (const SessionsBusy& e) {
    res.set_header("Retry-After", kSessionsBusyRetryAfterSeconds);
    send_error(res, kSessionsBusyStatus, e.what());
  }
}

void post_transcription_audio(ServerContext& ctx, const httplib::Request& req, const UploadForm& form,
                              httplib::Response& res) {
  const auto& file = require_file(form, "audio");
  const std::string message = "Form field 'offset' must be the count of samples sent before";
  auto offset = form_whole_number(form, "offset", message);
  if (!offset || *offset < 0) fail(422, message);
  TranscriptionSessions& sessions = speech_services(ctx).sessions;
  // More samples than a take holds are not read: the session refuses them as it would once read, after its own
  // checks of the session and the offset.
  if (file.size() > uint64_t{sessions.limits().max_samples} * 2) {
    sessions.append(path_param(req), *offset, "");
    fail(413, "The take is longer than a transcription session takes");
  }
  std::size_t total = sessions.append(path_param(req), *offset, file.read());
  send_json(res, {{"samples", total}});
}

void delete_transcription_session(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!speech_services(ctx).sessions.close(path_param(req))) fail(404, "Transcription session not found");
  send_json(res, {{"message", "Transcription session closed"}});
}

void get_capture_readiness(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  SpeechServices& services = speech_services(ctx);
  json settings = load_capture_settings(ctx.db);
  send_json(res,
            {{"stt", readiness_entry(services, transcription_model_name(settings["stt_model"].get<std::string>()))},
             {"llm", readiness_entry(services, refinement_model_name(settings["llm_model"].get<std::string>()))}});
}

}  // namespace

void register_capture_routes(ServerContext& ctx) {
  migrate_captures(ctx.db);
  migrate_settings(ctx.db);
  speech_services(ctx);

  ctx.routes.get("/captures",
                 RouteDoc{.summary = "Captures (dictations, recordings, transcribed files), newest first.",
                          .query = {{"limit", "at most this many, 1 to 1000 (50)"}, {"offset", "skip this many (0)"}},
                          .answers = {"200 {items: [Capture], total}", "422 bad parameter"}},
                 with_context(ctx, get_captures));
  ctx.routes.upload(
      "/captures",
      RouteDoc{.summary = "Stores and transcribes a recording.",
               .body = "multipart: file, source? (dictation, recording or file), stt_model?, language?, "
                       "transcription? (the session that heard the take as it was recorded), "
                       "recorded_at? (when the take was spoken, ms since 1970: the capture is dated so), "
                       "take_id? (the take's own id: a take sent again with the same id and the same source "
                       "and bytes is stored once; without one, a take sent again with the same source, time and "
                       "bytes is)",
               .answers = {"200 Capture (with transcription_error when its words could not be had: "
                           "the settings' language has no recognition, the recogniser is busy (a recording), "
                           "cannot open or failed, or its client left before they were had; its audio is "
                           "kept; the stored one for a take sent again, transcribed then if its client had "
                           "left)",
                           "400 not audio, or an unavailable language named in the request",
                           "422 bad field, or a take id already used for another recording",
                           "503 a dictated take, sent first or again, while every worker that may wait is in use "
                           "(Retry-After): nothing is stored or changed; send it again later, when it is transcribed "
                           "(stored without words it would never get them, as no screen transcribes a capture again)",
                           "507 not enough disk space"}},
      {"file"}, with_context(ctx, post_capture));
  ctx.routes.post("/transcribe/sessions",
                  RouteDoc{.summary = "Opens a transcription of a take while it is being recorded.",
                           .body = "JSON (optional) {model?, language?}",
                           .answers = {"200 {id, sample_rate}", "400 an unavailable language", "422 bad field",
                                       "503 every session place is in use (Retry-After)"}},
                  with_context(ctx, post_transcription_session));
  ctx.routes.upload(
      route("/transcribe/sessions/", kSeg, "/audio"),
      RouteDoc{.summary = "Adds the next samples of the take (16-bit little-endian, mono, at the "
                          "session's sample rate); they are decoded in the background.",
               .path = {{"session_id", "transcription session id"}},
               .body = "multipart: audio (the samples), offset (samples sent before)",
               .answers = {"200 {samples}", "404 no such session", "409 offset out of order", "413 take too long"}},
      {"audio"}, with_context(ctx, post_transcription_audio));
  ctx.routes.del(route("/transcribe/sessions/", kSeg),
                 RouteDoc{.summary = "Drops a transcription session.",
                          .path = {{"session_id", "transcription session id"}},
                          .answers = {"200 {message}", "404 no such session"}},
                 with_context(ctx, delete_transcription_session));
  ctx.routes.get(route("/captures/", kSeg),
                 RouteDoc{.summary = "One capture.",
                          .path = {{"capture_id", "capture id"}},
                          .answers = {"200 Capture", "404 no such capture"}},
                 with_context(ctx, get_capture));
  ctx.routes.del(route("/captures/", kSeg),
                 RouteDoc{.summary = "Deletes a capture and its audio.",
                          .path = {{"capture_id", "capture id"}},
                          .answers = {"200 {message}", "404 no such capture"}},
                 with_context(ctx, delete_capture_route));
  ctx.routes.get(route("/captures/", kSeg, "/audio"),
                 RouteDoc{.summary = "A capture's audio.",
                          .path = {{"capture_id", "capture id"}},
                          .answers = {"200 audio/wav", "404 no such capture"}},
                 with_context(ctx, get_capture_audio));
  ctx.routes.post(
      route("/captures/", kSeg, "/refine"),
      RouteDoc{.summary = "Refines a capture's transcript (punctuation, fillers).",
               .path = {{"capture_id", "capture id"}},
               .body = "JSON (optional) {llm_model?, ...}",
               .answers = {"200 Capture", "404 no such capture", "409 the refinement model is not installed"}},
      with_context(ctx, refine_capture));
  ctx.routes.post(route("/captures/", kSeg, "/retranscribe"),
                  RouteDoc{.summary = "Transcribes a capture again.",
                           .path = {{"capture_id", "capture id"}},
                           .body = "JSON (optional) {stt_model?, language?}",
                           .answers = {"200 Capture", "404 no such capture",
                                       "503 the recogniser is busy (Retry-After), or the client left"}},
                  with_context(ctx, retranscribe_capture));
  ctx.routes.upload(
      "/transcribe",
      RouteDoc{.summary = "Transcribes an audio file without storing it.",
               .body = "multipart: file, language?, model?",
               .answers = {"200 {text, duration, language}", "400 not audio, or an unavailable language",
                           "503 the recogniser is busy (Retry-After), or the client left"}},
      {"file"}, with_context(ctx, post_transcribe));
  ctx.routes.get("/capture/readiness",
                 RouteDoc{.summary = "Whether the transcription and refinement models are installed.",
                          .answers = {"200 {stt: {ready, model_name, display_name, size_mb}, llm: {...}}"}},
                 with_context(ctx, get_capture_readiness));
}

}  // namespace qm
