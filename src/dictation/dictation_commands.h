#pragma once
// The dictation commands of the command table: the hotkey switches, the focus diagnostic, the paste and its
// diagnostics.
#include "app/commands.h"

namespace quillmar::dictation {
void register_dictation_commands(app::CommandTable& table);
}
