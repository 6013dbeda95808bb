#pragma once
// The shell's whole command table: register_all_commands() calls each area's register function once, before
// the application is built.
namespace quillmar::shell {

void register_all_commands();

}  // namespace quillmar::shell
