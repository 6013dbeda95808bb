// Prints how the server holds up against clients that hold connections without finishing their requests, and how
// much it keeps of bodies sent without a length:
//  1. /health latency (p50, p99, max, failed polls) while one kind of connection pressure is held: 300 connections
//     sending their headers at one byte every 4 s; 300 bodies at one byte per second (PUT /settings/captures with
//     Content-Length 100000); 300 idle connections; a burst of 1000 connects held open. Connections the server ends
//     are opened again at once, so the pressure stays for the whole hold. Goal: p99 <= 100 ms. Also printed: the
//     server's most open descriptors and threads during the hold.
//  2. Bodies without Content-Length (chunked, or `Transfer-Encoding: identity`): the answer, how much was sent
//     before it, and how far the server's resident memory rose. Goal: refused at the route's limit while streaming
//     (JSON 4 MiB), memory rising by no more than that; an unknown route reads no body.
//
//   backend_bench_connection_bench [hold_seconds=60] [body_mib=64]
//
// The server runs with the open-files limit of a desktop session (1024). QUILLMAR_SERVER_BIN runs another build.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core_fixture.h"
#include "process_memory.h"
#include "raw_connection.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

int open_connection(int port, bool nonblocking) {
  int fd = connect_loopback(port);
  if (fd >= 0 && nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Whether the server has ended the connection (anything it sent is read and dropped).
bool ended(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

int count_fds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The server starts with a desktop session's limit on open files; the bench itself needs more.
std::unique_ptr<ServerProcess> start_server(const TempDir& data) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit desktop = old;
  desktop.rlim_cur = std::min<rlim_t>(1024, old.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &desktop);
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  auto server = std::make_unique<ServerProcess>(opts);
  ::setrlimit(RLIMIT_NOFILE, &old);
  return server;
}

enum class Pressure { slow_headers, slow_bodies, idle, burst };

struct Attack {
  const char* name;
  Pressure kind;
  int connections;
};

// Holds `attack` for `hold` while polling /health as the shell's supervisor does (a new connection each time).
void hold_pressure(const Attack& attack, std::chrono::seconds hold) {
  TempDir data;
  auto server = start_server(data);
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string slow_head = "GET /health HTTP/1.1\r\n" + host + "X-Padding: ";
  const std::string body_head = "PUT /settings/captures HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";

  std::atomic<bool> done{false};
  std::atomic<long> reopened{0};
  std::vector<int> fds(static_cast<size_t>(attack.connections), -1);
  auto first_bytes = [&](int fd) {
    if (attack.kind == Pressure::slow_headers) return send_all(fd, slow_head.substr(0, 1));
    if (attack.kind == Pressure::slow_bodies) return send_all(fd, body_head);
    return true;
  };
  auto open_all = [&] {
    for (auto& fd : fds) {
      fd = open_connection(port, true);
      if (fd >= 0) first_bytes(fd);
    }
  };
  open_all();
  // One byte every 4 s for headers, every second for bodies; ended connections are opened again.
  std::thread attacker([&] {
    auto step = attack.kind == Pressure::slow_headers ? std::chrono::milliseconds(4000) : std::chrono::milliseconds(1000);
    auto next = Clock::now() + step;
    while (!done) {
      for (auto& fd : fds) {
        if (done) break;
        if (fd >= 0 && !ended(fd)) continue;
        if (fd >= 0) ::close(fd);
        fd = open_connection(port, true);
        if (fd >= 0) first_bytes(fd);
        ++reopened;
      }
      if (Clock::now() >= next) {
        next += step;
        if (attack.kind == Pressure::slow_headers || attack.kind == Pressure::slow_bodies)
          for (int fd : fds)
            if (fd >= 0) ::send(fd, attack.kind == Pressure::slow_headers ? "x" : " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(attack.kind == Pressure::burst ? 200 : 50));
    }
  });

  std::vector<double> ms;
  int failed = 0, most_fds = 0;
  long most_threads = 0;
  auto start = Clock::now();
  while (Clock::now() - start < hold) {
    auto t0 = Clock::now();
    auto c = server->client(std::chrono::seconds(5));
    auto r = c.Get("/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) ++failed;
    most_fds = std::max(most_fds, count_fds(server->pid()));
    most_threads = std::max(most_threads, status_field(server->pid(), "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  attacker.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  std::printf("%-44s /health: %4zu polls  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  %3d failed | server: <= %4d fds, <= %3ld threads | %ld reconnects\n",
              attack.name, ms.size(), percentile(ms, 50), percentile(ms, 99), percentile(ms, 100), failed, most_fds,
              most_threads, reopened.load());
  std::fflush(stdout);
}

struct BodyCase {
  const char* name;
  std::string head;  // without the blank line
  bool chunked;
};

// Streams up to `limit` bytes of body in 64 KiB pieces and stops as soon as an answer arrives.
void send_unframed_body(const BodyCase& c, size_t limit) {
  TempDir data;
  auto server = start_server(data);
  const int port = server->port();
  std::string head = c.head;
  head.replace(head.find("{host}"), 6, "127.0.0.1:" + std::to_string(port));
  int fd = open_connection(port, true);
  long before = rss_kib(server->pid()), peak = before;
  auto t0 = Clock::now();
  send_all(fd, head + "\r\n");
  const std::string piece(64 * 1024, c.head.find("multipart") != std::string::npos ? 'a' : ' ');
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
  const std::string chunk = std::string(hex) + piece + "\r\n";
  std::string answer;
  size_t sent = 0;
  bool write_ended = false;
  auto read_answer = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      wait_ms = 200;
    }
  };
  while (sent < limit) {
    if (!send_all(fd, c.chunked ? chunk : piece)) break;
    sent += piece.size();
    if (sent % (size_t{4} << 20) == 0) peak = std::max(peak, rss_kib(server->pid()));
    read_answer(0);
    if (!answer.empty()) break;
  }
  if (answer.empty()) {
    // The whole body is out: end it (the last chunk, or the end of the client's writing) and wait.
    if (c.chunked) send_all(fd, "0\r\n\r\n");
    else write_ended = ::shutdown(fd, SHUT_WR) == 0;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      read_answer(100);
      peak = std::max(peak, rss_kib(server->pid()));
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  peak = std::max(peak, rss_kib(server->pid()));
  ::close(fd);
  std::string status = answer.size() >= 12 ? answer.substr(9, 3) : "none";
  std::printf("%-44s answer %s after %7.1f MiB sent%s, %5.1f s; server memory +%.1f MiB\n", c.name, status.c_str(),
              static_cast<double>(sent) / (1 << 20), write_ended ? " (and the client's end)" : "", seconds,
              static_cast<double>(peak - before) / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds hold(argc > 1 ? std::atoi(argv[1]) : 60);
  size_t body_mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 64;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 4096) {
    std::fprintf(stderr, "the bench needs an open-files hard limit of at least 4096\n");
    return 1;
  }

  std::printf("connection pressure, each held %lld s, /health polled every 100 ms (5 s time-out):\n",
              static_cast<long long>(hold.count()));
  const Attack attacks[] = {
      {"300 connections, headers at 1 byte / 4 s", Pressure::slow_headers, 300},
      {"300 bodies at 1 byte / s (Content-Length)", Pressure::slow_bodies, 300},
      {"300 idle connections", Pressure::idle, 300},
      {"burst of 1000 connects, held open", Pressure::burst, 1000},
  };
  for (const auto& a : attacks) hold_pressure(a, hold);

  std::printf("\nbodies without Content-Length, up to %zu MiB sent in 64 KiB pieces:\n", body_mib);
  const std::string json = "Content-Type: application/json\r\n";
  const BodyCase bodies[] = {
      {"chunked JSON to POST /mcp", "POST /mcp HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding: chunked\r\n", true},
      {"chunked JSON to PUT /settings/captures",
       "PUT /settings/captures HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding: chunked\r\n", true},
      {"chunked JSON to an unknown route", "POST /no/such/route HTTP/1.1\r\nHost: {host}\r\n" + json +
                                               "Transfer-Encoding: chunked\r\n", true},
      {"identity JSON to PUT /settings/captures",
       "PUT /settings/captures HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding: identity\r\n", false},
  };
  for (const auto& b : bodies) send_unframed_body(b, body_mib << 20);
  return 0;
}
