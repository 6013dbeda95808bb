#include "reception.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>


namespace qm {

// Takes what the socket holds, up to what the reception gathers of a request (all of it while draining).
void WireServer::Hub::take_available(Connection& conn) {
  const size_t room = limits_.max_head + limits_.gathered_body + 16 * 1024;
  char chunk[16 * 1024];
  // What is dropped goes a share at a time: a client that keeps sending as fast as it can would otherwise keep
  // the reception from every other connection (epoll reports the rest at the next turn).
  size_t dropped = 0;
  while (conn.draining ? dropped < room : conn.buffer.size() < room) {
    ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (conn.draining) dropped += static_cast<size_t>(n);
      else conn.buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    conn.peer_done = true;  // the end of the client's side, or an error
    break;
  }
}

WireServer::Hub::Readiness WireServer::Hub::evaluate(Connection& conn) {
  if (conn.buffer.empty()) return Readiness::waiting;
  if (!conn.request_start) conn.request_start = Clock::now();
  if (conn.head_end == std::string::npos) {
    conn.head_end = find_head_end(conn.buffer, conn.searched);
    conn.searched = conn.buffer.size();
    if (conn.head_end == std::string::npos)
      return conn.buffer.size() > limits_.max_head || conn.peer_done ? Readiness::complete : Readiness::waiting;
    conn.head = parse_head(std::string_view(conn.buffer).substr(0, conn.head_end));
    // Only a request with a body to wait for needs to know whether it is answered from its head alone.
    if (conn.head.announces_body() || conn.head.expects_continue) {
      conn.from_head = server_.answers_from_head_ && server_.answers_from_head_(conn.head.request);
      if (conn.head.expects_continue) take_expectation(conn, !conn.from_head);
    }
  }
  if (conn.from_head || conn.peer_done) return Readiness::complete;
  const RequestHead& head = conn.head;
  size_t body = conn.buffer.size() - conn.head_end;
  if (head.chunked) {
    conn.chunks.feed(std::string_view(conn.buffer).substr(conn.head_end + conn.chunk_fed));
    conn.chunk_fed = body;
    // Framing the library would read otherwise goes to a worker at once, which refuses it where it goes wrong.
    if (conn.chunks.done() || conn.chunks.malformed()) return Readiness::complete;
    // A chunk announced larger than what is gathered here goes to a worker now: its route may refuse it at once.
    return body >= limits_.gathered_body || conn.chunks.announced() > limits_.gathered_body ? Readiness::partial
                                                                                             : Readiness::waiting;
  }
  if (head.other_coding) return body >= limits_.gathered_body ? Readiness::partial : Readiness::waiting;
  if (head.content_length) {
    if (body >= *head.content_length) return Readiness::complete;
    return body >= limits_.gathered_body ? Readiness::partial : Readiness::waiting;
  }
  return Readiness::complete;
}

// A client that asks before sending its body is told to go on here, so its body can be gathered like any
// other, unless its request is refused from the head: then the refusal is its only answer. Either way the header
// is taken out, so that the library does not answer it a second time, or at all.
void WireServer::Hub::take_expectation(Connection& conn, bool go_on) {
  std::string lower = conn.buffer.substr(0, conn.head_end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find("\r\nexpect:");
  if (at == std::string::npos) return;
  size_t end = lower.find("\r\n", at + 2);
  conn.buffer.erase(at, end - at);
  conn.head_end -= end - at;
  conn.searched = conn.head_end;
  if (go_on) send_best_effort(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace qm
