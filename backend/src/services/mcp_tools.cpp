/*
 * Implements the MCP tools: the list of tools with their input schemas, a small checker for those
 * schemas, a Base64 decoder, and call_mcp_tool, which checks the arguments against the named
 * tool's schema before dispatching. speak holds a place among the held workers, queues a spoken
 * generation through create_spoken_generation and polls the database until the generation ends or
 * the deadline passes. transcribe decodes a named file or a Base64 upload and runs recognition
 * while holding a place of the speech services. Errors come back as tool results with isError set,
 * except failures that map to status 500, which are rethrown.
 */
#include "mcp_tools.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "captures_store.h"
#include "core_store.h"
#include "disk_space.h"
#include "generation_service.h"
#include "generations_store.h"
#include "http_edge.h"
#include "named_file.h"
#include "settings_store.h"
#include "speech_services.h"

namespace qm {

namespace {

json text_content(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }

json tool_error(const std::string& message) { return {{"content", text_content(message)}, {"isError", true}}; }

// A successful result carries both the readable text and the same data as structuredContent.
json tool_result(const std::string& text, const json& structured) {
  return {{"content", text_content(text)}, {"structuredContent", structured}, {"isError", false}};
}

std::chrono::milliseconds speak_wait() {
  // The override is taken when it is non-negative; std::stol reads leading digits, so "1500ms"
  // gives 1500, while an empty, unparsable or negative value falls back to two minutes.
  if (const char* v = std::getenv("QUILLMAR_MCP_SPEAK_WAIT_MS"); v && *v) {
    try {
      long ms = std::stol(v);
      if (ms >= 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::minutes(2);
}

std::string one_decimal(double seconds) {
  std::ostringstream os;
  // With fixed notation and precision 1, 2.46 seconds prints as "2.5".
  os.precision(1);
  os << std::fixed << seconds;
  return os.str();
}

// Waits until the generation has finished (or the wait or the server ends) and returns its row.
DbRow wait_for_generation(ServerContext& ctx, const std::string& id, std::chrono::steady_clock::time_point until) {
  while (true) {
    // Each pass reads the generation's row from the database again, every 50 ms.
    auto row = generation_status(ctx.db, id);
    // If the row disappears mid-wait, the call ends with a 404 through fail.
    if (!row) fail(404, "The generation was deleted before it finished");
    std::string status = (*row)["status"];
    // When the deadline passes or the server stops, the row is returned as it stands, so its
    // status may still be queued or running.
    if (status == "completed" || status == "failed" || ctx.stopping || std::chrono::steady_clock::now() >= until)
      return *row;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

json speak(ServerContext& ctx, const json& args, const std::string& client_id, SpeakAllowance* shared) {
  // A call holds its worker until the speech is made, and speech is made one generation at a time: a crowd of
  // waiting calls would take every worker and leave the screens and the supervisor's health checks unanswered.
  // The calls beyond the cap are refused before anything is queued, so the agent can simply try again.
  StreamSlot place = ctx.held_workers.try_hold(ctx.waiting_speak_calls, kMaxWaitingSpeakCalls);
  if (!place) return tool_error(held_workers_busy_text());
  // The calls of one batch share its worker: each keeps its place until the whole answer is out, and they wait
  // for their speech within one deadline, so a batch holds no more than one call could.
  SpeakAllowance own;
  SpeakAllowance& allowance = shared ? *shared : own;
  // The place moves into the allowance and is released only when the allowance goes; for a shared
  // one, that is after the batch's whole answer.
  allowance.places.push_back(std::move(place));
  // Only the first call of a batch sets the deadline; later calls wait within what is left of it.
  if (!allowance.deadline) allowance.deadline = std::chrono::steady_clock::now() + speak_wait();
  // Only text, profile and language are passed on; without a profile, client_id picks the voice.
  json body = {{"text", args["text"]}};
  if (args.contains("profile")) body["profile"] = args["profile"];
  if (args.contains("language")) body["language"] = args["language"];
  json generation = create_spoken_generation(ctx, *ctx.generations, body, client_id, "mcp");
  std::string id = generation["id"];
  DbRow row = wait_for_generation(ctx, id, *allowance.deadline);
  std::string status = row["status"];
  json out = {{"generation_id", id},
              {"status", status},
              {"profile_id", generation["profile_id"]},
              {"profile_name", generation["profile_name"]},
              {"duration", row["duration"]}};
  // Without a string profile name, the messages say "voice".
  std::string voice = generation["profile_name"].is_string() ? generation["profile_name"].get<std::string>() : "voice";
  if (status == "failed") {
    std::string error = row["error"].is_string() ? row["error"].get<std::string>() : "unknown error";
    return tool_error("Speech in " + voice + " failed: " + error);
  }
  // A deadline or a stop is not an error: the generation goes on and plays when ready.
  if (status != "completed")
    return tool_result("Speech in " + voice + " is still being made (generation " + id + "); it plays when ready.", out);
  // A duration that is not a number reads as 0.0.
  double duration = row["duration"].is_number() ? row["duration"].get<double>() : 0.0;
  return tool_result("Spoke " + one_decimal(duration) + " s in " + voice + " (generation " + id + ").", out);
}

json transcribe(ServerContext& ctx, const json& args) {
  bool has_path = args.contains("path"), has_audio = args.contains("audio_base64");
  // Exactly one source is taken: both or neither is a 400.
  if (has_path == has_audio) fail(400, "Give either 'path' or 'audio_base64', not both and not neither");
  std::optional<NamedFile> file;
  std::string bytes;
  const std::string path = has_path ? args["path"].get<std::string>() : std::string();
  if (has_path) {
    // The file is opened by name with a size cap of 2^30 bytes (1073741824).
    file.emplace(open_named_file(path, database_files(ctx.db.file()), std::uint64_t{1} << 30));
  } else {
    auto decoded = decode_base64(args["audio_base64"].get<std::string>());
    if (!decoded) fail(400, "'audio_base64' is not valid Base64");
    bytes = std::move(*decoded);
  }
  std::optional<std::string> requested;
  if (args.contains("language")) requested = args["language"].get<std::string>();
  std::string language = transcription_language(requested);
  SpeechServices& services = speech_services(ctx);
  // The recognition model comes from the capture settings' stt_model, passed through
  // transcription_model_setting.
  std::string stt = transcription_model_setting(load_capture_settings(ctx.db)["stt_model"].get<std::string>());
  // A named file is decoded straight from the disk while a place is held; nothing of it is read while waiting.
  std::string text;
  double duration = 0;
  ClientStop client(ctx);  // an agent that hung up waits for no words
  try {
    // The place is asked for by byte size: the file's size or the decoded upload's length.
    const std::uint64_t size = file ? file->size() : bytes.size();
    auto place = services.recognitions.enter({.bytes = size}, client.token());
    AudioBuffer audio = file ? decode_file_for_recognition(*file, fs::path(path).filename().string())
                             : decode_upload_for_recognition(bytes);
    // The file and the upload's bytes are let go once the audio is decoded, before the
    // transcription runs.
    file.reset();
    bytes = std::string();
    text = qm::transcribe(services, audio, stt, client.token());
    duration = audio.duration();
  } catch (const RecognitionStopped&) {
    // A recognition stopped by the client leaving or the server stopping answers 503.
    fail(503, "The transcription stopped: its client left or the server is stopping");
  }
  return tool_result(text, {{"text", text}, {"duration", duration}, {"language", language}});
}

json list_captures_tool(ServerContext& ctx, const json& args) {
  // Defaults are 50 and 0; the schema has already held limit to 1..1000 and offset to at least 0.
  long long limit = args.value("limit", 50LL), offset = args.value("offset", 0LL);
  json answer = list_captures(ctx.db, limit, offset);
  return tool_result(answer.dump(2), answer);
}

json list_profiles_tool(ServerContext& ctx) {
  json profiles = list_profiles(ctx);
  return tool_result(profiles.dump(2), {{"items", profiles}});
}

const char* type_of(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // A float with no fraction counts as an integer, so {"limit": 5.0} passes an integer schema.
  if (v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())) return "integer";
  return "number";
}

size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
  // as one character.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

const json& tool_schema(const std::string& name) {
  // Searches the list linearly; an unknown name throws std::out_of_range, and call_mcp_tool calls
  // this outside its try block.
  for (const auto& tool : mcp_tool_list())
    if (tool["name"] == name) return tool["inputSchema"];
  throw std::out_of_range("unknown tool " + name);
}

}  // namespace

const json& mcp_tool_list() {
  // A function-local static, built on the first call; every later call returns the same list.
  static const json tools = json::array({
      {{"name", "quillmar.speak"},
       {"title", "Speak"},
       {"description",
        "Speak text aloud in a voice profile. Without a profile, the voice bound to this client is used, else the "
        "default voice. Returns once the speech is ready; it plays in the Quillmar app."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 50000}, {"description", "What to say."}}},
           {"profile",
            {{"type", "string"}, {"minLength", 1}, {"description", "Voice profile id or name (see quillmar.list_profiles)."}}},
           {"language", {{"type", "string"}, {"description", "Language code, e.g. \"en\"; the profile's by default."}}}}},
         {"required", {"text"}},
         {"additionalProperties", false}}},
       {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false},
                        {"openWorldHint", false}}}},
      {{"name", "quillmar.transcribe"},
       {"title", "Transcribe"},
       {"description",
        "Transcribe speech in an audio file (WAV, FLAC, OGG or MP3) to text. Give the file's absolute path, or its "
        "bytes as Base64."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"path", {{"type", "string"}, {"minLength", 1}, {"description", "Absolute path of an audio file."}}},
           {"audio_base64", {{"type", "string"}, {"minLength", 1}, {"description", "The audio file's bytes in Base64."}}},
           {"language", {{"type", "string"}, {"description", "Spoken language; \"en\" or \"auto\"."}}}}},
         {"additionalProperties", false}}},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {{"name", "quillmar.list_captures"},
       {"title", "List captures"},
       {"description", "Recent dictations and recordings with their transcripts, newest first."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"description", "At most this many (50)."}}},
           {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "Skip this many of the newest (0)."}}}}},
         {"additionalProperties", false}}},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {{"name", "quillmar.list_profiles"},
       {"title", "List voice profiles"},
       {"description", "The voice profiles quillmar.speak can speak with."},
       {"inputSchema", {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
  });
  return tools;
}

bool is_mcp_tool(const std::string& name) {
  for (const auto& tool : mcp_tool_list())
    if (tool["name"] == name) return true;
  return false;
}

std::optional<std::string> schema_problem(const json& schema, const json& value, const std::string& where) {
  // Error messages name the top level "the arguments" and nested fields as quoted dotted paths,
  // such as 'a.b'.
  std::string at = where.empty() ? "the arguments" : "'" + where + "'";
  if (auto type = schema.find("type"); type != schema.end()) {
    std::string want = *type, have = type_of(value);
    // A number schema also takes integers, while an integer schema takes only what type_of calls
    // an integer.
    bool ok = want == have || (want == "number" && (have == "integer" || have == "number"));
    // Picks the article: "an integer", "an object", but "a string".
    if (!ok) return at + " must be " + (want == "integer" || want == "object" ? "an " : "a ") + want + ", not " + have;
  }
  if (value.is_string()) {
    size_t length = utf8_chars(value.get<std::string>());
    // A minLength of 1 reads as "must not be empty" instead of a count.
    if (schema.contains("minLength") && length < schema["minLength"].get<size_t>())
      return at + (schema["minLength"] == 1 ? " must not be empty"
                                            : " must be at least " + schema["minLength"].dump() + " characters");
    if (schema.contains("maxLength") && length > schema["maxLength"].get<size_t>())
      return at + " must be at most " + schema["maxLength"].dump() + " characters";
  }
  // An integer is read as a signed 64-bit one: beyond that range it would wrap (an offset of 2^63 read as a
  // negative one, which the database takes for none).
  if (schema.value("type", "") == "integer" && value.is_number()) {
    // Unsigned values above INT64_MAX and floats whose magnitude reaches 2^63 fail; signed
    // integers always fit.
    const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)
                      : value.is_number_integer() ? true
                                                  : std::fabs(value.get<double>()) < 0x1p63;
    if (!fits) return at + " is out of range: it must be a 64-bit integer";
  }
  if (value.is_number()) {
    // minimum and maximum are compared as doubles.
    double v = value.get<double>();
    if (schema.contains("minimum") && v < schema["minimum"].get<double>())
      return at + " must be at least " + schema["minimum"].dump();
    if (schema.contains("maximum") && v > schema["maximum"].get<double>())
      return at + " must be at most " + schema["maximum"].dump();
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    // Required fields are checked before any property, and the first one missing is reported.
    for (const auto& field : schema.value("required", json::array()))
      if (!value.contains(field.get<std::string>())) return "'" + field.get<std::string>() + "' is required";
    for (const auto& [key, item] : value.items()) {
      auto property = properties.find(key);
      if (property == properties.end()) {
        // Unknown keys pass unless the schema sets additionalProperties to false.
        if (schema.value("additionalProperties", true) == false) return "unknown argument '" + key + "'";
        continue;
      }
      // Recurses with the property's own schema and path; the first problem found is returned.
      if (auto problem = schema_problem(*property, item, where.empty() ? key : where + "." + key)) return problem;
    }
  }
  return std::nullopt;
}

std::optional<std::string> decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  size_t symbols = 0, padding = 0;
  for (char c : text) {
    // Blanks are skipped wherever they appear.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    ++symbols;
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    // Each symbol adds six bits; once eight are pending, the top eight become a byte and the rest
    // stay in buffer, so four symbols give 24 bits, three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A lone trailing symbol (symbols % 4 == 1) is too short for a byte, and more than two '=' is
  // refused; with padding, symbols plus padding must be a multiple of four, while unpadded input
  // of 2 or 3 trailing symbols passes.
  if (symbols % 4 == 1 || padding > 2 || (padding && (symbols + padding) % 4 != 0)) return std::nullopt;
  return out;
}

json call_mcp_tool(ServerContext& ctx, const McpCall& call) {
  static const json no_arguments = json::object();
  // Null arguments count as an empty object, so a tool that requires nothing passes the check.
  const json& args = call.arguments.is_null() ? no_arguments : call.arguments;
  // Bad arguments come back as a tool error, not as a protocol error.
  if (auto problem = schema_problem(tool_schema(call.tool), args))
    return tool_error("Invalid arguments for " + call.tool + ": " + *problem);
  try {
    if (call.tool == "quillmar.speak") return speak(ctx, args, call.client_id, call.speak);
    if (call.tool == "quillmar.transcribe") return transcribe(ctx, args);
    if (call.tool == "quillmar.list_captures") return list_captures_tool(ctx, args);
    // Any other name means list_profiles: tool_schema has already thrown for names not in the
    // list.
    return list_profiles_tool(ctx);
  } catch (const HttpError& e) {
    // A detail that is not a string is sent as its JSON text.
    std::string detail = e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump();
    return tool_error(detail);
  } catch (const std::exception& e) {
    // What a route would answer 507 or 404 is the agent's to know and act on, told as the route tells it; the
    // server's own failures stay the protocol's internal errors.
    const FailureAnswer answer = failure_answer(e);
    // Failures that would answer 500 leave as exceptions, for the protocol's internal error.
    if (answer.status == 500) throw;
    return tool_error(answer.detail);
  }
}

}  // namespace qm
