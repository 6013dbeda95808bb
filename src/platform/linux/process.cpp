#include "platform/process.h"
#include "platform/linux/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace quillmar::platform {

struct ChildShared {
  pid_t pid = 0;
  int stdin_fd = -1;
  std::shared_ptr<ProcessEvents> events;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int code = 0;
  // Two pipe readers and the waiter; the last one to finish closes the channel, so a closed channel means the
  // process has ended and its output is drained.
  std::atomic<int> open{3};

  void finish_one() {
    if (open.fetch_sub(1) == 1) events->close();
  }
};

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_all() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// argv and envp for posix_spawn, kept alive by their owner.
struct ExecStrings {
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;

  explicit ExecStrings(const Command& command) {
    argv_text.push_back(command.program.string());
    for (const auto& a : command.args) argv_text.push_back(a);
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string_view name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& [k, v] : command.env) replaced |= (k == name);
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : command.env) env_text.push_back(k + "=" + v);
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// posix_spawn with the three standard streams set up; answers the child's pid or the error number.
int spawn_raw(const Command& command, int in_fd, int out_fd, int err_fd, bool own_group, pid_t& pid) {
  ExecStrings strings(command);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  // The shell may block or ignore signals (SIGPIPE); the child starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  bool search = command.program.string().find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, strings.argv[0], &actions, &attr, strings.argv.data(), strings.envp.data())
                  : ::posix_spawn(&pid, strings.argv[0], &actions, &attr, strings.argv.data(), strings.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

void read_lines(std::shared_ptr<ChildShared> shared, int fd, ProcessEventKind kind) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      // Sending fails once the reader has closed the channel; keep draining so the child never blocks on a
      // full pipe.
      shared->events->send(ProcessEvent{kind, pending.substr(start, nl - start)});
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) shared->events->send(ProcessEvent{kind, std::move(pending)});
  ::close(fd);
  shared->finish_one();
}

void wait_child(std::shared_ptr<ChildShared> shared) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(shared->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  int code = r == shared->pid ? decode_status(status) : -1;
  {
    std::lock_guard lock(shared->mu);
    shared->exited = true;
    shared->code = code;
  }
  shared->cv.notify_all();
  shared->events->send(ProcessEvent{ProcessEventKind::Terminated, {}, code});
  shared->finish_one();
}

}  // namespace

namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(std::shared_ptr<ChildShared> shared) : shared_(std::move(shared)) {}
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  ~PosixChild() override {
    if (shared_->stdin_fd >= 0) ::close(shared_->stdin_fd);
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(shared_->pid); }

  bool has_exited() const override {
    std::lock_guard lock(shared_->mu);
    return shared_->exited;
  }

  std::optional<int> exit_code() const override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->exited) return std::nullopt;
    return shared_->code;
  }

  bool wait_for_exit(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->exited; });
  }

  void end_process_group(std::chrono::milliseconds grace) override {
    pid_t group = shared_->pid;
    if (::killpg(group, SIGTERM) != 0 && errno == ESRCH) return;
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::killpg(group, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::killpg(group, SIGKILL);
    wait_for_exit(std::chrono::seconds(2));
  }

 private:
  std::shared_ptr<ChildShared> shared_;
};

}  // namespace

namespace linux_impl {

Result<SpawnedProcess> spawn_process(const Command& command) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    int e = errno;
    in.close_all();
    out.close_all();
    err.close_all();
    return Error{os_error(e)};
  }
  pid_t pid = 0;
  int rc = spawn_raw(command, in.read, out.write, err.write, true, pid);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  if (rc != 0) {
    ::close(in.write);
    ::close(out.read);
    ::close(err.read);
    return Error{os_error(rc)};
  }

  auto shared = std::make_shared<ChildShared>();
  shared->pid = pid;
  shared->stdin_fd = in.write;
  shared->events = std::make_shared<ProcessEvents>();
  std::thread(read_lines, shared, out.read, ProcessEventKind::Stdout).detach();
  std::thread(read_lines, shared, err.read, ProcessEventKind::Stderr).detach();
  std::thread(wait_child, shared).detach();
  return SpawnedProcess{std::make_shared<PosixChild>(shared), shared->events};
}

Result<ProcessOutput> run_process(const Command& command) {
  Pipe out, err;
  if (!out.open() || !err.open()) {
    int e = errno;
    out.close_all();
    err.close_all();
    return Error{os_error(e)};
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = 0;
  int rc = spawn_raw(command, null_fd >= 0 ? null_fd : 0, out.write, err.write, false, pid);
  if (null_fd >= 0) ::close(null_fd);
  ::close(out.write);
  ::close(err.write);
  if (rc != 0) {
    ::close(out.read);
    ::close(err.read);
    return Error{os_error(rc)};
  }

  ProcessOutput result;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  result.code = r == pid ? decode_status(status) : -1;
  return result;
}

}  // namespace linux_impl

}  // namespace quillmar::platform
