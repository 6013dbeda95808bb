#pragma once
// The shell's whole command table: each area's register function adds its commands to it once, before the
// application is built, and the builder takes the table as a value.
#include "app/commands.h"

namespace quillmar::shell {

app::CommandTable all_commands();

}  // namespace quillmar::shell
