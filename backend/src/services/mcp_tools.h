// The tools agents call over MCP: speak, transcribe, list captures, list profiles. Each tool's arguments are
// checked against its own input schema before it runs; bad arguments and failures of the work itself come back as
// tool results marked isError, so that the agent reads them, while an unknown tool name is a protocol error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server.h"

namespace qm {

// The tools/list answer's `tools`.
const json& mcp_tool_list();
bool is_mcp_tool(const std::string& name);

// Checks `value` against the subset of JSON Schema the tool schemas use (type, properties, required,
// additionalProperties false, minLength, maxLength, minimum, maximum). Returns the first problem, if any.
std::optional<std::string> schema_problem(const json& schema, const json& value, const std::string& where = "");

// Strict standard Base64 (padding optional, whitespace ignored); nullopt for anything else.
std::optional<std::string> decode_base64(const std::string& text);

// What the speak calls of one request (a single call or a batch) share: the waiting places they took, kept until
// the request's answer is written, and the one deadline their waits end at.
struct SpeakAllowance {
  std::vector<std::shared_ptr<void>> places;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set by the first speak call
};

struct McpCall {
  std::string tool;
  json arguments;                    // as the client sent them (null when absent)
  std::string client_id;             // the calling agent, empty when it did not say
  SpeakAllowance* speak = nullptr;   // the request's; none: the call stands alone
};

// Runs a known tool and returns its CallToolResult.
json call_mcp_tool(ServerContext& ctx, const McpCall& call);

}  // namespace qm
