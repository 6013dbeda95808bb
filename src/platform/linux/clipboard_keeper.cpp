#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/clipboard_x11.h"
#include "platform/linux/platform.h"

namespace quillmar::platform::linux_impl {
namespace {

constexpr int kKeeperLimitMs = 3000;

// Each content as its target's length (4 bytes), the target, its bytes' length (8 bytes) and the bytes, in the
// machine's own byte order: both ends are this same program.
std::string encode_contents(const std::vector<ClipboardData>& contents) {
  std::string blob;
  for (const auto& c : contents) {
    auto n = static_cast<std::uint32_t>(c.target.size());
    auto m = static_cast<std::uint64_t>(c.bytes.size());
    blob.append(reinterpret_cast<const char*>(&n), sizeof n).append(c.target);
    blob.append(reinterpret_cast<const char*>(&m), sizeof m).append(c.bytes.begin(), c.bytes.end());
  }
  return blob;
}

}  // namespace

// No manager: a detached process of ours (this program with the keeper argument) takes the contents over.
void hand_to_keeper(const std::vector<ClipboardData>& contents) {
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return;
  exe[len] = 0;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours (sockets, the backend's pipes) may live on in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: it outlives us and our process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {exe, const_cast<char*>(kClipboardKeeperArgument), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  if (rc == 0) {
    // A keeper that dies early must not end us with SIGPIPE; we are ending anyway.
    signal(SIGPIPE, SIG_IGN);
    std::string blob = encode_contents(contents);
    for (std::size_t off = 0; off < blob.size();) {
      ssize_t w = ::write(in[1], blob.data() + off, blob.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    close(in[1]);
    // Until it holds the clipboard: leaving earlier would drop the contents in between.
    pollfd fd{out[0], POLLIN, 0};
    char ack = 0;
    if (poll(&fd, 1, kKeeperLimitMs) > 0) (void)!read(out[0], &ack, 1);
  } else {
    close(in[1]);
  }
  close(out[0]);
}

std::optional<std::vector<ClipboardData>> read_keeper_contents(int fd) {
  std::string blob;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    blob.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<ClipboardData> contents;
  std::size_t off = 0;
  auto take = [&](void* out, std::size_t n) {
    if (blob.size() - off < n) return false;
    std::memcpy(out, blob.data() + off, n);
    off += n;
    return true;
  };
  while (off < blob.size()) {
    std::uint32_t name_len = 0;
    std::uint64_t data_len = 0;
    ClipboardData c;
    if (!take(&name_len, sizeof name_len) || blob.size() - off < name_len) return std::nullopt;
    c.target.assign(blob, off, name_len);
    off += name_len;
    if (!take(&data_len, sizeof data_len) || blob.size() - off < data_len) return std::nullopt;
    c.bytes.assign(blob.begin() + static_cast<std::ptrdiff_t>(off), blob.begin() + static_cast<std::ptrdiff_t>(off + data_len));
    off += data_len;
    contents.push_back(std::move(c));
  }
  return contents;
}

}  // namespace quillmar::platform::linux_impl
