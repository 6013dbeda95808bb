/*
 * Implements the wire rules declared in mcp_protocol.h: the version list and how a version is
 * agreed, the sorting of JSON-RPC messages, the reading of a POST body, the parsing of an Accept
 * header and the session table. read_body parses the body under the JSON bounds, applies the batch
 * rules of the given version, then runs classify on each message and moves its params out.
 * parse_accept splits the header on commas and each item on semicolons, and refused_by_quality
 * drops items whose q is zero. SessionTable guards its map with one mutex; open evicts by
 * last_used, which touch refreshes.
 */
#include "mcp_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "json_limits.h"
#include "ascii_text.h"

namespace qm::mcp {

namespace {

// A q=0 parameter means "not acceptable".
bool refused_by_quality(const std::string& params) {
  // Walks the semicolon-separated parameters, and the first one named q decides: "level=1;q=0" is
  // refused, "q=0.5" is not.
  size_t at = 0;
  while (at < params.size()) {
    size_t end = params.find(';', at);
    std::string p = lower(trim_blanks(params.substr(at, end == std::string::npos ? std::string::npos : end - at)));
    if (p.rfind("q=", 0) == 0) {
      try {
        // std::stod reads the leading number, so "q=0.000" gives 0.0 and refuses the item, while a
        // negative quality refuses it too.
        return std::stod(p.substr(2)) <= 0.0;
      } catch (const std::exception&) {
        // A quality std::stod cannot read, such as "q=abc", leaves the item acceptable.
        return false;
      }
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // An item without a q parameter is acceptable.
  return false;
}

}  // namespace

const std::vector<std::string>& supported_versions() {
  // The order matters: front() is the newest, which latest_version returns.
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

const std::string& latest_version() { return supported_versions().front(); }

bool is_supported_version(const std::string& version) {
  const auto& all = supported_versions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

std::string negotiate_version(const json& requested) {
  // A version that is unknown or not a string is answered with the newest; "1999-01-01" gets
  // "2025-11-25".
  if (requested.is_string() && is_supported_version(requested.get<std::string>())) return requested.get<std::string>();
  return latest_version();
}

// Only the two oldest listed versions take batches.
bool allows_batches(const std::string& version) { return version == "2025-03-26" || version == "2024-11-05"; }

json result_message(const json& id, const json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }

json error_message(const json& id, int code, const std::string& message, const json& data) {
  json error = {{"code", code}, {"message", message}};
  // A null data is left out of the error object, not sent as null.
  if (!data.is_null()) error["data"] = data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
}

Classified classify(const json& message) {
  Classified out;
  if (!message.is_object()) {
    out.problem = "a message must be a JSON object";
    return out;
  }
  bool has_id = message.contains("id");
  if (has_id) {
    // The id is read before the jsonrpc check, so a message refused for its jsonrpc still has an
    // id for the error answer.
    const json& id = message["id"];
    if (id.is_string() || id.is_number_integer()) out.id = id;
  }
  auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || *jsonrpc != "2.0") {
    out.problem = "\"jsonrpc\" must be \"2.0\"";
    return out;
  }
  // An id that is present but null here was of the wrong type: an explicit null, a boolean, a
  // fraction, an array or an object.
  if (has_id && out.id.is_null()) {
    out.problem = "\"id\" must be a string or an integer";
    return out;
  }
  auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string() || method->get<std::string>().empty()) {
      out.problem = "\"method\" must be a non-empty string";
      return out;
    }
    if (auto params = message.find("params"); params != message.end() && !params->is_object() && !params->is_array()) {
      out.problem = "\"params\" must be an object or an array";
      return out;
    }
    out.method = method->get<std::string>();
    out.kind = has_id ? MessageKind::request : MessageKind::notification;
    return out;
  }
  bool result = message.contains("result"), error = message.contains("error");
  // A response needs an id and exactly one of result or error; both or neither makes the message
  // invalid.
  if (has_id && result != error) {
    out.kind = MessageKind::response;
    return out;
  }
  out.problem = "a message needs a \"method\", or an \"id\" with either \"result\" or \"error\"";
  return out;
}

ReadBody read_body(std::string_view body, const std::string& version) {
  ReadBody out;
  BoundedJson read = parse_bounded_json(body);
  switch (read.status) {
    case JsonRead::ok: break;
    case JsonRead::malformed: out.refusal = BodyRefusal{400, kParseError, "Parse error"}; return out;
    case JsonRead::too_deep:
      out.refusal = BodyRefusal{400, kInvalidRequest, "Invalid Request: " + too_deep_text()};
      return out;
    case JsonRead::too_large:
      out.refusal = BodyRefusal{413, kInvalidRequest, "Invalid Request: " + too_large_text()};
      return out;
  }
  std::vector<json> messages;
  if (read.value.is_array()) {
    // A batch is refused under the newer versions before its size is looked at.
    if (!allows_batches(version)) {
      out.refusal = BodyRefusal{400, kInvalidRequest,
                                "Invalid Request: protocol version " + version + " takes one message per request, not a batch"};
      return out;
    }
    if (read.value.empty()) {
      out.refusal = BodyRefusal{400, kInvalidRequest, "Invalid Request: empty batch"};
      return out;
    }
    if (read.value.size() > kMaxBatchMessages) {
      out.refusal = BodyRefusal{400, kInvalidRequest,
                                "Invalid Request: a batch of " + std::to_string(read.value.size()) +
                                    " messages; at most " + std::to_string(kMaxBatchMessages) + " are taken at once"};
      return out;
    }
    out.batch = true;
    // The elements are moved out of the array, not copied.
    messages = std::move(read.value.get_ref<json::array_t&>());
  } else {
    messages.push_back(std::move(read.value));
  }
  out.messages.reserve(messages.size());
  for (auto& message : messages) {
    Incoming in;
    in.sorted = classify(message);
    // Only valid messages give up their params; an invalid one keeps null params.
    if (in.sorted.kind != MessageKind::invalid && message.is_object())
      if (auto params = message.find("params"); params != message.end()) in.params = std::move(*params);
    out.messages.push_back(std::move(in));
  }
  return out;
}

Accepts parse_accept(const std::string& header) {
  Accepts out;
  // A missing or blank header accepts JSON only, never an event stream.
  if (trim_blanks(header).empty()) {
    out.json = true;
    return out;
  }
  size_t at = 0;
  // The <= lets a header that ends in a comma visit an empty last item, which matches no type.
  while (at <= header.size()) {
    size_t end = header.find(',', at);
    std::string item = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t semi = item.find(';');
    std::string type = lower(trim_blanks(item.substr(0, semi)));
    bool refused = semi != std::string::npos && refused_by_quality(item.substr(semi + 1));
    if (!refused) {
      // A match only ever sets a flag, so an item refused with q=0 never takes back what another
      // item granted.
      if (type == "*/*") out.json = out.event_stream = true;
      if (type == "application/json" || type == "application/*") out.json = true;
      if (type == "text/event-stream" || type == "text/*") out.event_stream = true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::string new_session_id() {
  std::random_device random;  // the kernel's random source on this platform
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    // Each draw is printed as 8 zero-padded hex digits, and buf holds those 8 plus the terminator;
    // four draws give 32 digits.
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    id += buf;
  }
  return id;
}

std::string SessionTable::open(const std::string& protocol_version, const std::string& client_id) {
  // The id is drawn before the lock is taken, so the random source is not read while other threads
  // wait on the mutex.
  std::string id = new_session_id();
  std::lock_guard lock(mutex_);
  // Drops the least recently used session, found by a linear scan, until there is room; with a
  // capacity of 0, the empty() test ends the loop and the new session is still added.
  while (sessions_.size() >= capacity_ && !sessions_.empty()) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    sessions_.erase(oldest);
  }
  sessions_[id] = Session{protocol_version, client_id, std::chrono::steady_clock::now()};
  return id;
}

std::optional<Session> SessionTable::touch(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  it->second.last_used = std::chrono::steady_clock::now();
  // Returns a copy, so the caller reads it after the lock is released.
  return it->second;
}

bool SessionTable::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  return sessions_.erase(id) > 0;
}

size_t SessionTable::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace qm::mcp
