#pragma once
// Child processes: a program started with captured output, line by line on one channel, in its own process
// group (so it and everything it starts can be ended together), and programs run to completion.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/channel.h"
#include "app/result.h"

namespace quillmar::platform {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;                  // none: the caller's
  std::vector<std::pair<std::string, std::string>> env;      // set on top of the inherited environment
};

enum class ProcessEventKind { Stdout, Stderr, Error, Terminated };

struct ProcessEvent {
  ProcessEventKind kind;
  std::string data;  // a line's bytes without its '\n' (a '\r' before it stays), or the error text
  int code = 0;      // Terminated: the exit status, or 128 + the signal that ended it
};

using ProcessEvents = Channel<ProcessEvent>;

// A running child. Dropping the handle closes our end of its standard input and nothing else: the process runs
// on, and its output keeps arriving on the event channel until it ends and its pipes are drained; then the
// channel closes.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual std::uint32_t pid() const = 0;
  // True once the process has ended and was reaped.
  virtual bool has_exited() const = 0;
  virtual std::optional<int> exit_code() const = 0;
  // Blocks until the process has ended, at most `timeout`; answers has_exited().
  virtual bool wait_for_exit(std::chrono::milliseconds timeout) const = 0;
  // Ends the whole process group: SIGTERM, then SIGKILL for whatever is left after `grace`.
  virtual void end_process_group(std::chrono::milliseconds grace) = 0;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<ProcessEvents> events;
};

// Starts the program in a process group of its own, standard input piped (nothing is written to it), standard
// output and standard error captured line by line. The error is the system's text ("No such file or directory").
using SpawnProcess = std::function<Result<SpawnedProcess>(const Command& command)>;

struct ProcessOutput {
  int code = 0;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the program to its end (no time-out), standard input empty, and collects its status and output.
using RunProcess = std::function<Result<ProcessOutput>(const Command& command)>;

// This process's id.
inline std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quillmar::platform
