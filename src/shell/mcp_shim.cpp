/*
 * Registers the synchronous `get_mcp_shim_path` command. It looks the shim up by name in the
 * executable's folder through the platform's program lookup and answers its path as a JSON string.
 */
#include "shell/mcp_shim.h"

#include "app/commands.h"
#include "platform/platform.h"

namespace quillmar::shell {

using app::CommandContext;
using app::CommandKind;
using app::Json;

void register_mcp_shim_command(app::CommandTable& table) {
  table.add({"get_mcp_shim_path", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
               auto system = c.state<platform::Platform>();
               // Each missing piece (platform state, lookup function, executable folder, the
               // program itself) ends the command with its own error.
               if (!system) return system.error();
               if (!(*system)->find_program) return Error{"no program lookup on this platform"};
               auto dir = c.app()->executable_dir();
               if (dir.empty()) return Error{"the app's own folder is unknown"};
               auto found = (*system)->find_program(dir, kMcpShimName);
               if (!found) return found.error();
               return Json(found->string());
             }});
}

}  // namespace quillmar::shell
