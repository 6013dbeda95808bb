// A client connection as the server's connection layer holds it, and the stream a worker reads its request from
// and writes the answer to. Internal to the wire layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <httplib.h>

#include "body_framing.h"
#include "wire_server.h"

namespace qm {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReadTimeout{5000}, kWriteTimeout{5000};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT); false on time-out, or on an error when writing.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout);

// One client connection and the request it is sending.
struct Connection {
  int fd = -1;
  std::string buffer;  // received and not yet taken; starts at the pending request's first byte
  Clock::time_point waiting_since = Clock::now();
  std::optional<Clock::time_point> request_start;
  size_t served = 0;
  size_t searched = 0;  // of buffer, for the head's end
  size_t head_end = std::string::npos;
  RequestHead head;
  ChunkScan chunks;
  size_t chunk_fed = 0;  // body bytes given to `chunks`
  bool peer_done = false;  // the client ended its side
  bool draining = false;   // answered for the last time; what still arrives is dropped
  bool parked = false;     // waits for a place among the workers reading bodies from the socket
  bool client_ending = false;  // its client has ended its side (reported by epoll, maybe not all read yet)
  bool reads_body = false; // holds one of those places
  bool from_head = false;  // answered from its head alone (a refusal): no body is waited for
  uint64_t gone_watch = 0; // the key of its watch for the client's going, while a worker serves it
  Clock::time_point drain_until;

  void next_request() {
    waiting_since = Clock::now();
    request_start = buffer.empty() ? std::nullopt : std::optional(waiting_since);
    searched = 0;
    head_end = std::string::npos;
    head = {};
    chunks = {};
    chunk_fed = 0;
    from_head = false;
  }
};

// Serves the library from the bytes the reception gathered, then from the socket, within the request's time; counts
// a body without a length against the limit its route set.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, const WireLimits& limits, size_t body_limit)
      : conn_(conn), limits_(limits), body_limit_(body_limit) {}

  void set_body_limit(size_t bytes) { body_limit_ = bytes; }
  size_t body_limit() const { return body_limit_; }
  BodyFault fault() const { return fault_; }
  // Leaves what the library did not take (a next request sent ahead) on the connection.
  void keep_leftover() { conn_.buffer.erase(0, pos_); }

  bool is_readable() const override {
    return pos_ < conn_.buffer.size() || wait_for(conn_.fd, POLLIN, kReadTimeout);
  }
  bool is_writable() const override { return wait_for(conn_.fd, POLLOUT, kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (fault_ != BodyFault::none) return -1;
    if (pos_ == conn_.buffer.size()) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    size_t n = std::min(size, conn_.buffer.size() - pos_);
    std::memcpy(ptr, conn_.buffer.data() + pos_, n);
    if (BodyFault fault = count_body(n); fault != BodyFault::none) {
      fault_ = fault;
      return -1;
    }
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(conn_.fd, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(conn_.fd, POLLOUT, kWriteTimeout)) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return conn_.fd; }

 private:
  // Replaces the taken bytes with what the socket has, waiting no longer than the request may still take.
  ssize_t fill() {
    dropped_ += conn_.buffer.size();
    conn_.buffer.clear();
    pos_ = 0;
    if (conn_.peer_done) return 0;
    auto start = conn_.request_start.value_or(conn_.waiting_since);
    auto deadline = limits_.request_deadline(start, body_bytes_);
    auto now = Clock::now();
    auto wait = std::min<Clock::duration>(kReadTimeout, deadline - now);
    if (wait <= Clock::duration::zero() ||
        !wait_for(conn_.fd, POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
      if (Clock::now() >= deadline) fault_ = BodyFault::timed_out;
      return -1;
    }
    conn_.buffer.resize(64 * 1024);
    ssize_t n;
    do n = ::recv(conn_.fd, conn_.buffer.data(), conn_.buffer.size(), 0);
    while (n < 0 && errno == EINTR);
    conn_.buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0) conn_.peer_done = true;
    return n;
  }

  // Counts the body bytes among the next `n` taken: a fault once a body without a length passes its limit, or once
  // chunked framing is not read as the library reads it.
  BodyFault count_body(size_t n) {
    size_t offset = dropped_ + pos_;  // from the request's first byte
    const size_t head_end = conn_.head_end == std::string::npos ? 0 : conn_.head_end;
    if (conn_.head_end == std::string::npos || offset + n <= head_end) return BodyFault::none;
    size_t from = std::max(offset, head_end);
    size_t body = offset + n - from;
    body_bytes_ += body;
    const RequestHead& head = conn_.head;
    if (head.chunked) {
      scan_.feed(std::string_view(conn_.buffer.data() + pos_ + (from - offset), body));
      if (scan_.malformed()) return BodyFault::malformed;
      return scan_.announced() <= body_limit_ ? BodyFault::none : BodyFault::too_large;
    }
    return !head.other_coding || body_bytes_ <= body_limit_ ? BodyFault::none : BodyFault::too_large;
  }

  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = local ? ::getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len)
                   : ::getpeername(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  Connection& conn_;
  const WireLimits& limits_;
  size_t body_limit_;
  size_t pos_ = 0;      // taken from conn_.buffer
  size_t dropped_ = 0;  // request bytes taken before conn_.buffer's start
  size_t body_bytes_ = 0;
  ChunkScan scan_;
  BodyFault fault_ = BodyFault::none;
};

// The stream of the request being served on this thread, for the functions of wire_server.h (null between them).
void set_current_stream(ConnectionStream* stream);

}  // namespace qm
