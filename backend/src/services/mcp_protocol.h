// The Model Context Protocol's wire rules as this server speaks them over Streamable HTTP: which protocol
// versions it knows and how one is agreed, what a JSON-RPC message is, which answer format a client accepts,
// and the sessions handed out at initialisation. Nothing here touches HTTP or the database, so every rule can be
// tested on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::mcp {

using json = nlohmann::json;

// Newest first. Versions before the first listed here used another HTTP transport and are not offered.
const std::vector<std::string>& supported_versions();
const std::string& latest_version();
// The version assumed for a request that names none and belongs to no session, as the transport prescribes.
inline constexpr const char* kFallbackVersion = "2025-03-26";
bool is_supported_version(const std::string& version);
// The version a server answers to an initialize request: the client's own when known, else the newest.
std::string negotiate_version(const json& requested);
// Whether a version lets a POST carry a batch (an array) of messages; later versions took batches out.
bool allows_batches(const std::string& version);
// The most messages one batch may carry; a longer one is refused whole, before any of it runs.
inline constexpr size_t kMaxBatchMessages = 32;

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Implementation-defined server errors (the range -32000 to -32099).
inline constexpr int kServerError = -32000;
inline constexpr int kSessionNotFound = -32001;

json result_message(const json& id, const json& result);
// `id` is null when the request's id could not be read.
json error_message(const json& id, int code, const std::string& message, const json& data = nullptr);

enum class MessageKind { request, notification, response, invalid };

struct Classified {
  MessageKind kind = MessageKind::invalid;
  json id;             // the request's id (string or integer), else null
  std::string method;  // for requests and notifications
  std::string problem; // why the message is invalid
};

// Sorts one JSON-RPC message. An id must be a string or an integer (the protocol allows no null and no
// fraction), "jsonrpc" must be "2.0", and params, when given, an object or an array.
Classified classify(const json& message);

// One message of a POST body, sorted, with its params taken out of it (null when absent).
struct Incoming {
  Classified sorted;
  json params;
};

// A refusal of a whole POST body: the HTTP status and a JSON-RPC error that has no id.
struct BodyRefusal {
  int status;
  int code;
  std::string message;
};

struct ReadBody {
  std::optional<BodyRefusal> refusal;
  bool batch = false;
  std::vector<Incoming> messages;  // in the body's order, invalid ones included
};

// Reads one POST body under `version`: the JSON bounds of json_limits.h (a body nested too deep is an Invalid
// Request, refused before any value is built), the parse, the batch rules, and each message sorted. Values are
// moved, never copied: a copy recurses once per level.
ReadBody read_body(std::string_view body, const std::string& version);

// What an Accept header lets the server answer with. No header, */* and application/* count as JSON.
struct Accepts {
  bool json = false;
  bool event_stream = false;
};
Accepts parse_accept(const std::string& header);

// Session ids: 32 lower-case hex digits from the system's random source (visible ASCII, as the transport asks).
std::string new_session_id();

struct Session {
  std::string protocol_version;
  std::string client_id;  // from the initialize request's X-Quillmar-Client-Id, if any
  std::chrono::steady_clock::time_point last_used;
};

// The live sessions of one server. Bounded: beyond `capacity`, the session unused the longest is dropped (its
// client gets 404 and, as the transport prescribes, starts a new one).
class SessionTable {
 public:
  explicit SessionTable(size_t capacity = 512) : capacity_(capacity) {}
  std::string open(const std::string& protocol_version, const std::string& client_id);
  // Marks the session used and returns a copy; nullopt when unknown or ended.
  std::optional<Session> touch(const std::string& id);
  bool close(const std::string& id);
  size_t size();

 private:
  std::mutex mutex_;
  size_t capacity_;
  std::map<std::string, Session> sessions_;
};

}  // namespace qm::mcp
