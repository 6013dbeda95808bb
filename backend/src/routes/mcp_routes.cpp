// Agent bindings (which voice an MCP client speaks with) and the MCP endpoint through which agents reach the
// backend, over the protocol's Streamable HTTP transport. Every MCP request that names its client (header
// X-Quillmar-Client-Id, or the one its session was opened with) stamps that client's binding with the time it was
// last seen. A client without a binding is listed for a while from memory (see UnboundClients) so the user can
// bind it; only the user's bindings are stored.
//
// Sessions are handed out at initialisation and checked whenever a request carries one, but not required: a
// client that keeps none (a script with curl, a stateless proxy) is served as well, under the protocol version it
// names in its header, else the transport's fallback version.
#include <iostream>

#include "mcp_protocol.h"
#include "mcp_store.h"
#include "mcp_tools.h"
#include "profiles_store.h"
#include "routes.h"
#include "ascii_text.h"

namespace qm {

namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kVersionHeader = "MCP-Protocol-Version";
constexpr const char* kClientHeader = "X-Quillmar-Client-Id";

// ---- bindings --------------------------------------------------------------------------------------------

void list_bindings(ServerContext& ctx, UnboundClients& unbound, const httplib::Request&, httplib::Response& res) {
  send_json(res, list_mcp_bindings(ctx.db, unbound));
}

void upsert_binding(ServerContext& ctx, UnboundClients& unbound, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  std::string client_id = std::string(trim_space(require_string(body, "client_id")));
  if (client_id.empty()) fail(422, "Field 'client_id' must not be blank");
  if (body.contains("label") && !body["label"].is_null() && !body["label"].is_string())
    fail(422, "Field 'label' must be a text or null");
  if (body.contains("profile_id") && !body["profile_id"].is_null() && !body["profile_id"].is_string())
    fail(422, "Field 'profile_id' must be a text or null");
  std::optional<std::string> label = opt_string(body, "label");
  if (label) {
    *label = std::string(trim_space(*label));
    if (label->empty()) label.reset();
  }
  std::optional<std::string> profile_id = opt_string(body, "profile_id");
  if (profile_id && profile_id->empty()) profile_id.reset();
  if (profile_id && !profile_exists(ctx.db, *profile_id)) not_found("Profile");
  send_json(res, upsert_mcp_binding(ctx.db, unbound, client_id, label, profile_id));
}

void delete_binding(ServerContext& ctx, UnboundClients& unbound, const httplib::Request& req, httplib::Response& res) {
  std::string client_id = path_param(req);
  if (!delete_mcp_binding(ctx.db, unbound, client_id)) not_found("Binding");
  send_json(res, {{"message", "Binding removed"}, {"client_id", client_id}});
}

// ---- the MCP endpoint ------------------------------------------------------------------------------------

// What one POST is answered in the frame of.
struct Exchange {
  std::string version;
  std::string client_id;
  std::optional<std::string> session_id;
  bool batch = false;
  std::string new_session_id;  // set by an initialize request
  SpeakAllowance speak;        // the waiting places its speak calls hold until the answer is out
};

// A transport-level refusal: the HTTP status with a JSON-RPC error that has no id.
void refuse(httplib::Response& res, int status, int code, const std::string& message) {
  send_json(res, mcp::error_message(nullptr, code, message), status);
}

json initialize(ServerContext&, mcp::SessionTable& sessions, Exchange& ex, const json& id, const json& params) {
  if (!params.is_object()) return mcp::error_message(id, mcp::kInvalidParams, "Invalid params: initialize needs params");
  if (ex.session_id)
    return mcp::error_message(id, mcp::kInvalidRequest, "Invalid Request: the session is already initialized");
  std::string version = mcp::negotiate_version(params.value("protocolVersion", json()));
  ex.new_session_id = sessions.open(version, ex.client_id);
  return mcp::result_message(
      id, {{"protocolVersion", version},
           {"capabilities", {{"tools", {{"listChanged", false}}}}},
           {"serverInfo", {{"name", "quillmar"}, {"title", "Quillmar"}, {"version", kServerVersion}}},
           {"instructions",
            "Quillmar speaks text in the user's cloned voices and transcribes audio. Use quillmar.speak to say "
            "something out loud to the user; quillmar.list_profiles names the voices."}});
}

json call_tool(ServerContext& ctx, Exchange& ex, const json& id, json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return mcp::error_message(id, mcp::kInvalidParams, "Invalid params: tools/call needs a tool name");
  std::string name = params["name"];
  if (!is_mcp_tool(name)) return mcp::error_message(id, mcp::kInvalidParams, "Unknown tool: " + name);
  McpCall call{name, json(), ex.client_id, &ex.speak};
  if (auto arguments = params.find("arguments"); arguments != params.end()) call.arguments = std::move(*arguments);
  return mcp::result_message(id, call_mcp_tool(ctx, call));
}

// The answer to one request.
json answer_request(ServerContext& ctx, mcp::SessionTable& sessions, Exchange& ex, const std::string& method,
                    const json& id, json& params) {
  try {
    if (method == "initialize") {
      if (ex.batch)
        return mcp::error_message(id, mcp::kInvalidRequest, "Invalid Request: initialize must not be part of a batch");
      return initialize(ctx, sessions, ex, id, params);
    }
    if (method == "ping") return mcp::result_message(id, json::object());
    if (method == "tools/list") return mcp::result_message(id, {{"tools", mcp_tool_list()}});
    if (method == "tools/call") return call_tool(ctx, ex, id, params);
    return mcp::error_message(id, mcp::kMethodNotFound, "Method not found: " + method);
  } catch (const std::exception& e) {
    std::cerr << "ERROR:    MCP " << method << " failed: " << e.what() << std::endl;
    return mcp::error_message(id, mcp::kInternalError, std::string("Internal error: ") + e.what());
  }
}

void post_mcp(ServerContext& ctx, mcp::SessionTable& sessions, UnboundClients& unbound, const httplib::Request& req,
              httplib::Response& res) {
  mcp::Accepts accepts = mcp::parse_accept(req.get_header_value("Accept"));
  if (!accepts.json && !accepts.event_stream)
    return refuse(res, 406, mcp::kServerError,
                  "Not Acceptable: the client must accept application/json or text/event-stream");

  Exchange ex;
  ex.client_id = std::string(trim_space(req.get_header_value(kClientHeader)));
  std::optional<mcp::Session> session;
  if (std::string sid = std::string(trim_space(req.get_header_value(kSessionHeader))); !sid.empty()) {
    session = sessions.touch(sid);
    if (!session) return refuse(res, 404, mcp::kSessionNotFound, "Session not found");
    ex.session_id = sid;
  }
  std::string version = std::string(trim_space(req.get_header_value(kVersionHeader)));
  if (!version.empty() && !mcp::is_supported_version(version))
    return refuse(res, 400, mcp::kInvalidRequest, "Bad Request: Unsupported protocol version: " + version);
  if (session && !version.empty() && version != session->protocol_version)
    return refuse(res, 400, mcp::kInvalidRequest,
                  "Bad Request: protocol version " + version + " differs from the session's " +
                      session->protocol_version);
  ex.version = !version.empty() ? version : session ? session->protocol_version : mcp::kFallbackVersion;
  if (ex.client_id.empty() && session) ex.client_id = session->client_id;
  // The settings' list of agents follows the change stream; an unbound client is only in memory, so it is told here.
  if (!ex.client_id.empty() && touch_mcp_client(ctx.db, unbound, ex.client_id)) ctx.changes.note_kinds({"mcp"});

  mcp::ReadBody read = mcp::read_body(req.body, ex.version);
  if (read.refusal) return refuse(res, read.refusal->status, read.refusal->code, read.refusal->message);
  ex.batch = read.batch;

  json answers = json::array();
  bool only_invalid = true;
  for (auto& in : read.messages) {
    const mcp::Classified& c = in.sorted;
    if (c.kind == mcp::MessageKind::invalid) {
      answers.push_back(mcp::error_message(c.id, mcp::kInvalidRequest, "Invalid Request: " + c.problem));
      continue;
    }
    only_invalid = false;
    // Notifications (initialized, cancelled, ...) and answers to requests this server never sends need nothing.
    if (c.kind != mcp::MessageKind::request) continue;
    answers.push_back(answer_request(ctx, sessions, ex, c.method, c.id, in.params));
  }

  if (!ex.new_session_id.empty()) res.set_header(kSessionHeader, ex.new_session_id);
  if (answers.empty()) {
    res.status = 202;
    return;
  }
  int status = only_invalid ? 400 : 200;
  if (accepts.json) return send_json(res, ex.batch ? answers : answers[0], status);
  std::string stream;
  for (const auto& answer : answers) stream += sse_event("message", answer);
  res.status = status;
  res.set_header("Cache-Control", "no-cache");
  res.set_content(stream, "text/event-stream");
}

void get_mcp(const httplib::Request&, httplib::Response& res) {
  // The server never sends requests or notifications of its own, so it offers no stream to listen on.
  res.set_header("Allow", "POST, DELETE");
  refuse(res, 405, mcp::kServerError, "Method Not Allowed: this server sends no messages of its own");
}

void delete_mcp(mcp::SessionTable& sessions, const httplib::Request& req, httplib::Response& res) {
  std::string sid = std::string(trim_space(req.get_header_value(kSessionHeader)));
  if (sid.empty()) return refuse(res, 400, mcp::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
  if (!sessions.close(sid)) return refuse(res, 404, mcp::kSessionNotFound, "Session not found");
  res.status = 204;
}

}  // namespace

void register_mcp_routes(ServerContext& ctx) {
  migrate_mcp(ctx.db);
  auto sessions = std::make_shared<mcp::SessionTable>();
  auto unbound = std::make_shared<UnboundClients>();

  ctx.routes.get("/mcp/bindings",
                 RouteDoc{.summary = "Agent voice bindings, in the order they were made, then the clients without a "
                                     "binding seen lately (the last 32, for a day).",
                          .answers = {"200 {items: [McpBinding]}"}},
                 [&ctx, unbound](const auto& req, auto& res) { list_bindings(ctx, *unbound, req, res); });
  ctx.routes.put("/mcp/bindings",
                 RouteDoc{.summary = "Creates or replaces the binding of a client id (last_seen_at is kept).",
                          .body = "JSON {client_id, label (text or null), profile_id (text or null)}",
                          .answers = {"200 McpBinding", "404 no such profile", "422 bad fields"}},
                 [&ctx, unbound](const auto& req, auto& res) { upsert_binding(ctx, *unbound, req, res); });
  // The client id is percent-encoded by the interface and may hold a slash once decoded, so the rest of the
  // path is the id.
  ctx.routes.del("/mcp/bindings/(.+)",
                 RouteDoc{.summary = "Removes an agent's binding.",
                          .path = {{"client_id", "MCP client id, percent-encoded (may contain a slash)"}},
                          .answers = {"200 {message, client_id}", "404 no such binding"}},
                 [&ctx, unbound](const auto& req, auto& res) { delete_binding(ctx, *unbound, req, res); });

  ctx.routes.post(
      "/mcp",
      RouteDoc{
          .summary = "The Model Context Protocol endpoint (Streamable HTTP): JSON-RPC 2.0 messages; tools "
                     "quillmar.speak, quillmar.transcribe, quillmar.list_captures, quillmar.list_profiles. Headers: "
                     "Accept (application/json and/or text/event-stream), Mcp-Session-Id (from initialize), "
                     "MCP-Protocol-Version, X-Quillmar-Client-Id.",
          .body = "JSON: one JSON-RPC request, notification or response (a batch under version 2025-03-26)",
          .answers = {"200 the answer as JSON or as one text/event-stream message event (Mcp-Session-Id on initialize)",
                      "202 notifications and responses",
                      "400 unreadable or invalid message (also one nested deeper than 64 levels), unsupported "
                      "protocol version",
                      "404 unknown or ended session", "413 a body over the JSON limit (4 MiB)",
                      "406 neither JSON nor an event stream accepted"}},
      [&ctx, sessions, unbound](const auto& req, auto& res) { post_mcp(ctx, *sessions, *unbound, req, res); });
  // A body refused while it streams is answered as the endpoint answers any unreadable body: in JSON-RPC.
  ctx.routes.set_body_refusal("POST", "/mcp", [](httplib::Response& res, int status, const std::string& what) {
    refuse(res, status, mcp::kInvalidRequest, "Invalid Request: " + what);
  });
  ctx.routes.get("/mcp",
                 RouteDoc{.summary = "No server-initiated stream is offered.", .answers = {"405 Allow: POST, DELETE"}},
                 [](const auto& req, auto& res) { get_mcp(req, res); });
  ctx.routes.del("/mcp",
                 RouteDoc{.summary = "Ends an MCP session.",
                          .answers = {"204 ended", "400 no Mcp-Session-Id header", "404 unknown session"}},
                 [sessions](const auto& req, auto& res) { delete_mcp(*sessions, req, res); });
}

}  // namespace qm
