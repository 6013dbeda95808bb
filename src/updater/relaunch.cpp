/*
 * Starts the freshly installed executable and waits on a pipe for its one-byte start report. It
 * then either removes the old folder through finish, or ends the child and restores the old folder
 * through roll_back. The pipe's write end reaches the child by number in kStartedFdVariable, and
 * report_started in the new program writes '1' to it. The parent closes its own write end right
 * after fork. A child that exits without reporting therefore makes the read end see end-of-file
 * instead of waiting out the timeout.
 */
#include "updater/relaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmar::updater {
namespace {

// Reaps the child if it already exited. Otherwise it sends SIGTERM, polls for up to 50 × 100 ms =
// 5 s, then sends SIGKILL and reaps the child so none is left unreaped.
void end_child(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(100 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

Result<void> start_new_version(const Installed& installed, const std::vector<std::string>& argv,
                               std::chrono::milliseconds wait) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    auto back = roll_back(installed);
    return Error{std::string("cannot start the new version: ") + std::strerror(errno)};
  }
  std::string exe = installed.executable().string();
  // With no argv the executable path becomes argv[0]. A given argv passes unchanged, while the
  // file executed is always `exe`.
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{exe} : argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // The environment is made before fork: between fork and exec only async-signal-safe calls are allowed.
  std::vector<std::string> env;
  // Entries starting with kStartedFdVariable are dropped, so the child sees only this pipe's
  // number.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kStartedFdVariable, std::strlen(kStartedFdVariable)) != 0) env.emplace_back(*e);
  env.push_back(std::string(kStartedFdVariable) + "=" + std::to_string(fds[1]));
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the report end stays open across exec.
    ::fcntl(fds[1], F_SETFD, 0);
    ::execve(exe.c_str(), cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    auto back = roll_back(installed);
    return Error{std::string("cannot start the new version: ") + std::strerror(errno)};
  }

  pollfd p{fds[0], POLLIN, 0};
  char byte = 0;
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // Counts as started only when exactly the byte '1' arrives within `wait`. A wake-up caused by
  // every write end closing, as after a failed exec or an early exit, reads 0 bytes.
  bool started = ready == 1 && ::read(fds[0], &byte, 1) == 1 && byte == '1';
  ::close(fds[0]);
  if (started) {
    finish(installed);
    return {};
  }
  end_child(pid);
  auto back = roll_back(installed);
  // poll returning 0 means the timeout passed. Any other failure is reported as an early end.
  std::string why = ready == 0 ? "it did not report its start in time" : "it ended before it had started";
  if (!back) return Error{"The new version did not start (" + why + ") and the old one could not be put back: " + back.message()};
  return Error{"The new version did not start (" + why + "); the previous version was put back"};
}

void report_started() {
  const char* text = std::getenv(kStartedFdVariable);
  if (!text) return;
  // The variable is removed at once, so programs this one starts do not inherit it. Values 0 to 2,
  // including an unparsable value that atoi turns into 0, are never written to, which leaves the
  // standard streams alone.
  int fd = std::atoi(text);
  ::unsetenv(kStartedFdVariable);
  if (fd <= 2) return;
  char one = '1';
  (void)!::write(fd, &one, 1);
  ::close(fd);
}

}  // namespace quillmar::updater
