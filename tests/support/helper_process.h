#pragma once
// The one way a test starts another process, and the one way test cases take turns on something they share.
//
// ctest runs every case as a process of its own, many at once. Cases that share a display or a sound server take
// turns through a lock file; a process a case starts must neither hold such a turn (a descriptor it inherited keeps
// the lock while it lives) nor live past its case (a clipboard owner left serving, a fixture window). So:
//   - a Turn's descriptor is close-on-exec, and a helper is started with only its three standard streams open;
//   - a HelperProcess owns the helper's pid and ends it, with everything it started (its own process group), when
//     it goes out of scope, however the case ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quillmar::test_support {

// Holds an exclusive turn on `path` (made when missing) from construction to destruction.
class Turn {
 public:
  explicit Turn(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) ::close(fd_), fd_ = -1;
  }
  ~Turn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct HelperOptions {
  std::string stdin_file;        // what the helper reads; nothing (/dev/null) when empty
  bool capture_stdout = false;   // readable through read_line / read_all; otherwise /dev/null
  bool quiet = false;            // its standard error to /dev/null instead of the test's log
  std::vector<std::string> env;  // NAME=value, set over the test's own environment
};

class HelperProcess {
 public:
  // Starts `argv` (the program looked up in PATH unless it names a path). started() tells whether it did.
  static HelperProcess start(const std::vector<std::string>& argv, const HelperOptions& options = {}) {
    HelperProcess h;
    if (argv.empty()) {
      h.error_ = "nothing to start";
      return h;
    }
    int out[2] = {-1, -1};
    if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
      h.error_ = std::string("pipe: ") + std::strerror(errno);
      return h;
    }
    std::vector<std::string> env = merged_environment(options.env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_file.empty()) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file.c_str(), O_RDONLY, 0);
    if (options.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever else is open here, close-on-exec or not (a turn, a library's socket), stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own: what the helper starts (xclip's server, a shell's commands) ends with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (options.capture_stdout) ::close(out[1]);
    if (rc != 0) {
      if (out[0] >= 0) ::close(out[0]);
      h.error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
      return h;
    }
    h.pid_ = pid;
    h.out_ = out[0];
    return h;
  }

  // Runs `body` in a forked copy of this process (for what only a fork shows: its own identity, the kernel's
  // record of the fork); its answer is the exit code. Everything open here stays open there, as the body may need.
  static HelperProcess fork_running(const std::function<int()>& body) {
    HelperProcess h;
    pid_t pid = ::fork();
    if (pid < 0) {
      h.error_ = std::string("fork: ") + std::strerror(errno);
      return h;
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      ::_exit(body());
    }
    ::setpgid(pid, pid);  // also here: the group must exist before any end() could signal it
    h.pid_ = pid;
    return h;
  }

  HelperProcess() = default;
  HelperProcess(HelperProcess&& o) noexcept { *this = std::move(o); }
  HelperProcess& operator=(HelperProcess&& o) noexcept {
    if (this != &o) {
      end();
      pid_ = std::exchange(o.pid_, 0);
      out_ = std::exchange(o.out_, -1);
      reaped_ = std::exchange(o.reaped_, false);
      status_ = o.status_;
      buffered_ = std::move(o.buffered_);
      error_ = std::move(o.error_);
    }
    return *this;
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() { end(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The next line of its standard output (without the newline), or nothing when it closed it or `limit` passed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // All of its standard output, up to its end.
  std::string read_all() {
    while (out_ >= 0 && fill(-1)) {
    }
    return std::exchange(buffered_, {});
  }

  // Whether it is still running (one that ended is reaped).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    return !reap(WNOHANG);
  }

  // Waits for it to end on its own; its exit code, 128 + the signal that ended it, or -1 when it never started.
  int wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) reap(0);
    return exit_code();
  }

  // Ends it and everything in its group: `signal` first, then, once it has ended or two seconds have passed,
  // SIGKILL for whatever is left (a member that outlived it, such as a server it forked, is no child of ours to
  // wait for).
  void end(int signal = SIGTERM) {
    if (out_ >= 0) ::close(out_), out_ = -1;
    if (pid_ <= 0) return;
    ::kill(-pid_, signal);
    for (int i = 0; i < 400 && !reaped_ && !reap(WNOHANG); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(-pid_, SIGKILL);
    if (!reaped_) reap(0);
    pid_ = 0;
  }

 private:
  static std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
      if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
  }

  // Reads what is there into the buffer, waiting up to `wait_ms` (-1: as long as it takes); false at the end.
  bool fill(int wait_ms) {
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool reap(int flags) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (r < 0) {
      reaped_ = true;  // not ours to wait for any more
    }
    return reaped_;
  }

  int exit_code() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
  }

  pid_t pid_ = 0;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffered_;
  std::string error_;
};

// Runs a helper to its end: its exit code (see wait()).
inline int run_helper(const std::vector<std::string>& argv, HelperOptions options = {}) {
  return HelperProcess::start(argv, options).wait();
}

// Runs a helper to its end and answers its standard output.
inline std::string helper_output(const std::vector<std::string>& argv, HelperOptions options = {}) {
  options.capture_stdout = true;
  auto h = HelperProcess::start(argv, options);
  auto out = h.read_all();
  h.wait();
  return out;
}

}  // namespace quillmar::test_support
