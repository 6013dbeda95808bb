#pragma once
// Where the stdio MCP shim of this installation is: it ships beside the app's own executable, so the settings page
// can hand agents a command that runs as it is copied.
#include "app/commands.h"

namespace quillmar::shell {

inline constexpr const char* kMcpShimName = "quillmar-mcp";

// `get_mcp_shim_path`: the shim's absolute path as text, or an error text when it is missing or cannot be run.
void register_mcp_shim_command(app::CommandTable& table);

}  // namespace quillmar::shell
