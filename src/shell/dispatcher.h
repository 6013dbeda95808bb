#pragma once
// The invocation handler for the shell's own commands: exact name match against the command table, synchronous
// bodies on the calling (main) thread, asynchronous bodies as tasks that may block; every invocation is
// answered exactly once.
#include "app/invoke.h"

namespace quillmar::shell {

// Answers false (and leaves the invocation unanswered) when the name is not a command of the table.
bool dispatch_command(const app::AppHandle& app, app::Invocation& inv);

}  // namespace quillmar::shell
