// Agent bindings (which voice an MCP client speaks with) and the HTTP MCP endpoint through which agents reach
// the backend. Every MCP request that names its client (header X-Quillmar-Client-Id) stamps that client's
// binding with the time it was last seen, creating the binding on first contact so it shows up in the list.
#include "routes.h"

namespace qm {

namespace {

// client_id is the primary key, so each client has at most one binding, and the upserts below rely
// on that conflict target.
void migrate_mcp(Database& db) {
  db.migrate("mcp", {"CREATE TABLE mcp_bindings ("
                     " client_id TEXT PRIMARY KEY,"
                     " label TEXT,"
                     " profile_id TEXT,"
                     " last_seen_at TEXT,"
                     " created_at TEXT NOT NULL)"});
}

json binding_json(const DbRow& row) {
  return {{"client_id", row["client_id"]},
          {"label", row["label"]},
          {"profile_id", row["profile_id"]},
          {"last_seen_at", row["last_seen_at"]},
          {"created_at", row["created_at"]}};
}

// Strips spaces, tabs and line breaks from both ends. A string made only of those characters
// becomes empty.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Lets the tools and the PUT's profile check work before the captures or profiles tables exist,
// answering empty lists or skipping the check instead of failing on the query.
bool table_exists(Database& db, const std::string& name) {
  return db.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

// A first contact inserts the binding with null label and profile and both timestamps set to now.
// Later contacts change only last_seen_at, leaving label, profile_id and created_at as they were.
void touch_client(Database& db, const std::string& client_id) {
  std::string now = now_iso();
  db.exec("INSERT INTO mcp_bindings(client_id, label, profile_id, last_seen_at, created_at) VALUES(?, NULL, NULL, ?, ?) "
          "ON CONFLICT(client_id) DO UPDATE SET last_seen_at = excluded.last_seen_at",
          {client_id, now, now});
}

json rpc_result(const json& id, const json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }
json rpc_error(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Wraps the value as a single text content item holding the JSON pretty-printed with an indent of
// 2.
json tool_text(const json& value) {
  return {{"content", json::array({{{"type", "text"}, {"text", value.dump(2)}}})}};
}

const json& tool_list() {
  static const json tools = json::array({
      {{"name", "quillmar.list_captures"},
       {"description", "Recent dictations and recordings with their transcripts."},
       {"inputSchema",
        {{"type", "object"}, {"properties", {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}}}}}},
      {{"name", "quillmar.list_profiles"},
       {"description", "The voice profiles available for speech."},
       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}},
  });
  return tools;
}

// limit defaults to 20 and is clamped to 1..100, so 500 becomes 100 and 0 becomes 1. A non-integer
// such as 3.5 throws invalid_argument, and an unknown tool throws out_of_range; handle_rpc turns
// both into -32602 errors. Rows are returned as the query gives them.
json call_tool(Database& db, const std::string& name, const json& args) {
  if (name == "quillmar.list_captures") {
    long long limit = 20;
    if (args.contains("limit")) {
      if (!args["limit"].is_number_integer()) throw std::invalid_argument("limit must be an integer");
      limit = std::clamp<long long>(args["limit"].get<long long>(), 1, 100);
    }
    json items = json::array();
    if (table_exists(db, "captures")) {
      for (const auto& row : db.query("SELECT id, source, transcript_raw, transcript_refined, created_at FROM captures"
                                      " ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                      {limit}))
        items.push_back(row);
    }
    return tool_text(items);
  }
  if (name == "quillmar.list_profiles") {
    json items = json::array();
    if (table_exists(db, "profiles")) {
      for (const auto& row : db.query("SELECT id, name, description, language FROM profiles ORDER BY name")) items.push_back(row);
    }
    return tool_text(items);
  }
  throw std::out_of_range("Unknown tool: " + name);
}

// One JSON-RPC message; a notification (no id) gets no answer.
std::optional<json> handle_rpc(Database& db, const json& msg) {
  // The request shape is checked before the notification test. A malformed message without an id
  // still gets an Invalid request answer, with a null id.
  json id = msg.contains("id") ? msg["id"] : json(nullptr);
  bool notification = !msg.contains("id");
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string())
    return rpc_error(id, -32600, "Invalid request");
  std::string method = msg["method"];
  json params = msg.value("params", json::object());
  // Every well-formed notification is dropped without an answer, whatever its method.
  if (notification) return std::nullopt;
  if (method == "initialize") {
    // Echoes the protocolVersion the client asked for, or the fixed default when it sent none.
    return rpc_result(id, {{"protocolVersion", params.value("protocolVersion", "2025-03-26")},
                           {"capabilities", {{"tools", json::object()}}},
                           {"serverInfo", {{"name", "quillmar"}, {"version", kServerVersion}}}});
  }
  if (method == "ping") return rpc_result(id, json::object());
  if (method == "tools/list") return rpc_result(id, {{"tools", tool_list()}});
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return rpc_error(id, -32602, "tools/call needs a tool name");
    // Only out_of_range and invalid_argument become JSON-RPC errors; any other exception from the
    // database leaves this handler.
    try {
      return rpc_result(id, call_tool(db, params["name"], params.value("arguments", json::object())));
    } catch (const std::out_of_range& e) {
      return rpc_error(id, -32602, e.what());
    } catch (const std::invalid_argument& e) {
      return rpc_error(id, -32602, e.what());
    }
  }
  return rpc_error(id, -32601, "Method not found: " + method);
}

}  // namespace

void register_mcp_routes(ServerContext& ctx) {
  migrate_mcp(ctx.db);

  // Bindings are listed oldest first, with client_id ordering those created at the same time.
  ctx.http.Get("/mcp/bindings", [&ctx](const httplib::Request&, httplib::Response& res) {
    json items = json::array();
    for (const auto& row : ctx.db.query("SELECT * FROM mcp_bindings ORDER BY created_at, client_id"))
      items.push_back(binding_json(row));
    send_json(res, {{"items", items}});
  });

  // client_id and label are trimmed, and a blank label or empty profile_id becomes null. The
  // profile is verified only when a profiles table exists. On conflict, label and profile_id are
  // replaced rather than merged, while last_seen_at and created_at keep their stored values.
  ctx.http.Put("/mcp/bindings", [&ctx](const httplib::Request& req, httplib::Response& res) {
    json body = parse_json_body(req);
    std::string client_id = trim(require_string(body, "client_id"));
    if (client_id.empty()) fail(422, "Field 'client_id' must not be blank");
    if (body.contains("label") && !body["label"].is_null() && !body["label"].is_string())
      fail(422, "Field 'label' must be a text or null");
    if (body.contains("profile_id") && !body["profile_id"].is_null() && !body["profile_id"].is_string())
      fail(422, "Field 'profile_id' must be a text or null");
    std::optional<std::string> label = opt_string(body, "label");
    if (label) {
      *label = trim(*label);
      if (label->empty()) label.reset();
    }
    std::optional<std::string> profile_id = opt_string(body, "profile_id");
    if (profile_id && profile_id->empty()) profile_id.reset();
    if (profile_id && table_exists(ctx.db, "profiles") &&
        !ctx.db.query_one("SELECT id FROM profiles WHERE id = ?", {*profile_id}))
      not_found("Profile");
    ctx.db.exec("INSERT INTO mcp_bindings(client_id, label, profile_id, last_seen_at, created_at)"
                " VALUES(?, ?, ?, NULL, ?) ON CONFLICT(client_id) DO UPDATE SET label = excluded.label,"
                " profile_id = excluded.profile_id",
                {client_id, label, profile_id, now_iso()});
    // The row exists at this point because the upsert just wrote it.
    send_json(res, binding_json(*ctx.db.query_one("SELECT * FROM mcp_bindings WHERE client_id = ?", {client_id})));
  });

  // The client id is percent-encoded by the interface and may hold a slash once decoded, so the rest of the
  // path is the id.
  ctx.http.Delete("/mcp/bindings/(.+)", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::string client_id = path_param(req);
    // exec returns the number of rows deleted, and 0 means no binding had this client id.
    if (ctx.db.exec("DELETE FROM mcp_bindings WHERE client_id = ?", {client_id}) == 0) not_found("Binding");
    send_json(res, {{"message", "Binding removed"}, {"client_id", client_id}});
  });

  ctx.http.Post("/mcp", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // The client is stamped before the body is parsed, so even an unparseable request updates
    // last_seen_at.
    std::string client = trim(req.get_header_value("X-Quillmar-Client-Id"));
    if (!client.empty()) touch_client(ctx.db, client);
    // With exceptions turned off, invalid JSON yields a discarded value, answered with a -32700
    // error and HTTP 400.
    json msg = json::parse(req.body, nullptr, false);
    if (msg.is_discarded()) {
      send_json(res, rpc_error(nullptr, -32700, "Parse error"), 400);
      return;
    }
    // A batch is answered with an array holding one reply per non-notification message. A batch of
    // only notifications, or an empty array, gets 202 with an empty object.
    if (msg.is_array()) {
      json answers = json::array();
      for (const auto& m : msg)
        if (auto a = handle_rpc(ctx.db, m)) answers.push_back(*a);
      if (answers.empty()) {
        send_json(res, json::object(), 202);
        return;
      }
      send_json(res, answers);
      return;
    }
    auto answer = handle_rpc(ctx.db, msg);
    if (!answer) {
      send_json(res, json::object(), 202);
      return;
    }
    send_json(res, *answer);
  });
}

}  // namespace qm
