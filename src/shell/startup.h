#pragma once
// Start-up helpers of main: the context-building thread with its 8 MiB stack, and the fatal exits (exit code
// 101) of start-up.
#include <cstddef>
#include <functional>
#include <string>

#include "app/context.h"

namespace quillmar::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kFatalExitCode = 101;
inline constexpr const char* kContextFailure = "the generated application context failed during its creation";

// Writes the message to standard error and ends the process with exit code 101.
[[noreturn]] void fatal(const std::string& message);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A thread that cannot be
// created, or a factory that fails, is fatal.
app::AppContext build_context_on_thread(const std::function<app::AppContext()>& factory);

}  // namespace quillmar::shell
