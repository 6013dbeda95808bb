#pragma once
// start_server, stop_server, restart_server and set_keep_server_running in the shell's command table.
#include "app/commands.h"

namespace quillmar::server {

void register_server_commands(app::CommandTable& table);

}  // namespace quillmar::server
