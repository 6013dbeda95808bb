#pragma once
// start_server, stop_server, restart_server and set_keep_server_running in the shell's command table.
namespace quillmar::server {

void register_server_commands();

}  // namespace quillmar::server
