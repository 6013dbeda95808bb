// One call per area. Each area declares `void register_<area>_commands()` in its own header and adds its call
// here when that function exists.
#include "shell/command_table.h"

#include "audio/audio_commands.h"
#include "dictation/dictation_commands.h"
#include "server/server_commands.h"
#include "shell/fixed_commands.h"

namespace quillmar::shell {

void register_all_commands() {
  register_fixed_commands();
  server::register_server_commands();
  dictation::register_dictation_commands();
  audio::register_audio_commands();
}

}  // namespace quillmar::shell
