/*
 * Registers the four server commands in the shell's command table. Each handler fetches the
 * ServerState from its context and reads its arguments. The first failed fetch or read is returned
 * as the command's error before the supervisor is called with a host built from the app. Start,
 * stop and restart are registered Async, and the keep-running setter is Sync.
 */
#include "server/server_commands.h"

#include "app/commands.h"
#include "app/start_times.h"
#include "server/supervisor.h"

namespace quillmar::server {

using app::CommandContext;
using app::CommandKind;
using app::Json;

void register_server_commands(app::CommandTable& table) {
  table.add({"start_server", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
               auto state = c.state<ServerState>();
               if (!state) return state.error();
               // Optional, so an absent remote still reads; the supervisor then treats it as
               // loopback only.
               auto remote = c.arg<std::optional<bool>>("remote");
               if (!remote) return remote.error();
               auto models_dir = c.arg<std::optional<std::string>>("modelsDir");
               if (!models_dir) return models_dir.error();
               auto address = start_server(host_from_app(c.app()), **state, *remote, *models_dir);
               if (!address) return address.error();
               // The start benchmark's step between the page's first paint and its first usable screen.
               app::start_time_mark("backend-ready");
               return Json(*address);
             }});

  table.add({"stop_server", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
               auto state = c.state<ServerState>();
               if (!state) return state.error();
               stop_server(host_from_app(c.app()), **state);
               // Stop has no outcome to report, so it answers null.
               return Json(nullptr);
             }});

  table.add({"restart_server", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
               auto state = c.state<ServerState>();
               if (!state) return state.error();
               // Restart takes no remote argument: the supervisor reuses the mode kept from the
               // last start.
               auto models_dir = c.arg<std::optional<std::string>>("modelsDir");
               if (!models_dir) return models_dir.error();
               auto address = restart_server(host_from_app(c.app()), **state, *models_dir);
               if (!address) return address.error();
               return Json(*address);
             }});

  table.add({"set_keep_server_running", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
               auto state = c.state<ServerState>();
               if (!state) return state.error();
               // Required, unlike the optional arguments of the other commands.
               auto keep = c.arg<bool>("keepRunning");
               if (!keep) return keep.error();
               set_keep_server_running(host_from_app(c.app()), **state, *keep);
               return Json(nullptr);
             }});
}

}  // namespace quillmar::server
