// One call per area. Each area declares `void register_<area>_commands(app::CommandTable&)` in its own header
// and adds its call here.
#include "shell/command_table.h"

#include "audio/audio_commands.h"
#include "dictation/dictation_commands.h"
#include "dictation/kept_takes.h"
#include "server/server_commands.h"
#include "shell/fixed_commands.h"
#include "shell/mcp_shim.h"

namespace quillmar::shell {

app::CommandTable all_commands() {
  app::CommandTable table;
  register_fixed_commands(table);
  register_mcp_shim_command(table);
  server::register_server_commands(table);
  dictation::register_dictation_commands(table);
  kept_takes::register_kept_take_commands(table);
  audio::register_audio_commands(table);
  return table;
}

}  // namespace quillmar::shell
