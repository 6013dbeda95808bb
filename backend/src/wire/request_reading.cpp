#include "reception.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "http_edge.h"
#include "upload_form.h"

namespace qm {

namespace {
constexpr size_t kSpillPiece = size_t{64} << 10;
}  // namespace

// Takes what the socket holds, up to what the reception gathers of a request (all of it while draining).
void Reception::take_available(Connection& conn) {
  const size_t room = limits_.max_head + limits_.gathered_body + 16 * 1024;
  char chunk[16 * 1024];
  // What is dropped goes a share at a time: a client that keeps sending as fast as it can would otherwise keep
  // the reception from every other connection (epoll reports the rest at the next turn).
  size_t dropped = 0;
  while (conn.draining ? dropped < room : conn.buffer.size() < room) {
    ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (conn.draining) {
        dropped += static_cast<size_t>(n);
      } else {
        conn.buffer.append(chunk, static_cast<size_t>(n));
        conn.last_arrival = Clock::now();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    conn.peer_done = true;  // the end of the client's side, or an error
    break;
  }
}

Reception::Readiness Reception::evaluate(Connection& conn) {
  // Until more than the empty line a client may send before a request comes, none has begun.
  if (!request_begun(conn.buffer) || conn.draining) return Readiness::waiting;
  if (!conn.request_start) conn.request_start = Clock::now();
  if (conn.head_end == std::string::npos) {
    conn.head_end = find_head_end(conn.buffer, conn.searched);
    conn.searched = conn.buffer.size();
    if (conn.head_end == std::string::npos && conn.buffer.size() <= limits_.max_head) {
      // A head its client stopped sending before its blank line was never framed: it is not read, nor run.
      if (conn.peer_done) linger(conn, whole_answer(400, "Malformed request head: it does not end with a blank line"));
      return Readiness::waiting;
    }
    conn.head = conn.head_end > limits_.max_head
                    ? RequestHead{.refusal = HeadRefusal{431, "Request Header Fields Too Large"}}
                    : read_head(std::string_view(conn.buffer).substr(0, conn.head_end));
    if (conn.head.refusal) {  // the library never sees it; what follows is never read
      linger(conn, whole_answer(conn.head.refusal->status, conn.head.refusal->detail,
                                conn.head.request.get_header_value("Origin")));
      return Readiness::waiting;
    }
    conn.head_end -= hide_lines(conn.buffer, conn.head);
    conn.searched = conn.head_end;
    // Only a request with a body to wait for needs to know whether it is answered from its head alone, and what
    // its route takes.
    if (conn.head.announces_body() || conn.head.expects_continue) {
      conn.from_head = server_.answers_from_head_ && server_.answers_from_head_(conn.head.request);
      conn.body_limit = server_.body_limit_ ? server_.body_limit_(conn.head.request) : server_.payload_max_length_;
      // A client that asks before sending its body is told to go on here, so its body can be gathered like any
      // other, unless its request is refused from the head: then the refusal is its only answer.
      if (conn.head.expects_continue && !conn.from_head) send_interim_answer(conn);
    }
  }
  if (conn.from_head) return Readiness::complete;
  const RequestHead& head = conn.head;
  const size_t held = conn.buffer.size() - conn.head_end;  // body bytes in the buffer (and what followed them)
  // How many of the held bytes are the body's, and whether they end it. A body past what its route takes, or
  // framed in a way the library would read otherwise, goes to a worker as it is: it refuses it where it goes wrong,
  // without the rest being gathered.
  size_t part = held;
  bool whole = false;
  if (head.chunked) {
    std::string_view fresh = std::string_view(conn.buffer).substr(conn.head_end + conn.chunk_fed);
    const size_t used = conn.chunks.feed(fresh);
    if (conn.chunks.done()) {
      // Where the last chunk ended, so that what follows stays for the next request.
      part = conn.chunk_fed + used;
      whole = true;
    } else if (conn.chunks.malformed() || conn.chunks.announced() > conn.body_limit) {
      return Readiness::complete;
    }
    conn.chunk_fed = held;
  } else if (head.other_coding) {
    if (conn.spilled + held > conn.body_limit) return Readiness::complete;
    whole = conn.peer_done;
  } else if (head.content_length) {
    if (*head.content_length > conn.body_limit) return Readiness::complete;
    const uint64_t owed = *head.content_length - conn.spilled;
    part = static_cast<size_t>(std::min<uint64_t>(owed, held));
    whole = part == owed;
  } else {
    conn.body_end = conn.head_end;  // no body
    return Readiness::complete;
  }
  // The body is all here (a body coded "identity" is framed by the end of the stream, after which nothing follows).
  const bool framed = whole && !head.other_coding;
  // A client that ended its side before the whole body can send no more: the library finds it short.
  if (conn.peer_done) whole = true;
  // Once a body goes to its file, what arrives is written in pieces of a useful size (a body trickling in a byte at
  // a time costs a write per piece, not per byte).
  bool spilled = false;
  if (conn.spill ? whole || held >= kSpillPiece : !whole && held >= limits_.gathered_body) {
    if (int error = spill(conn, part); error != 0) {
      conn.spill_error = error;
      return Readiness::failed;
    }
    spilled = true;
  }
  if (framed) conn.body_end = conn.head_end + (spilled ? 0 : part);
  return whole ? Readiness::complete : Readiness::waiting;
}

// Moves the first `part` body bytes of the buffer to the end of the request's body file (made at the first call);
// returns 0, or the error that stopped it.
int Reception::spill(Connection& conn, size_t part) {
  if (!conn.spill) {
    int fd = unnamed_file(server_.spill_folder_);
    if (fd < 0) return errno;
    conn.spill = std::make_unique<HeldFile>(fd);
  }
  const char* data = conn.buffer.data() + conn.head_end;
  for (size_t done = 0; done < part;) {
    ssize_t n = ::pwrite(conn.spill->fd(), data + done, part - done, static_cast<off_t>(conn.spilled + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  conn.buffer.erase(conn.head_end, part);
  conn.spilled += part;
  conn.chunk_fed -= std::min(conn.chunk_fed, part);
  return 0;
}

}  // namespace qm
