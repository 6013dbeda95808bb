/*
 * Checks whether an IPv4 "host:port" address accepts TCP connections. parse_address splits the
 * text at the last colon, reads the port with from_chars and the host with inet_pton.
 * tcp_port_accepts then opens a non-blocking socket, starts a connect and polls for writability
 * until the deadline. The socket is closed on every path once it has been created.
 */
#include "platform/linux/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace quillmar::platform {

namespace {

bool parse_address(const std::string& address, sockaddr_in& out) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  unsigned port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [p, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || p != last || first == last || port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton accepts only a dotted quad, so a host name such as "localhost" answers false.
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

}  // namespace

namespace linux_impl {

bool tcp_port_accepts(const std::string& address, std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!parse_address(address, addr)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The remaining time is recomputed on each pass, so a poll interrupted by EINTR resumes with
      // what is left instead of the full timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only means the connect attempt finished; SO_ERROR tells success from a
        // refusal.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      // A poll time-out (r == 0) or a poll error other than EINTR leaves connected false.
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace linux_impl

}  // namespace quillmar::platform
