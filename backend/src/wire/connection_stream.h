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
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "body_framing.h"
#include "held_file.h"
#include "request_head.h"
#include "outbox.h"
#include "wire_server.h"

namespace qm {

using Clock = std::chrono::steady_clock;

// Copies of answer bytes a connection may hold while its client is behind; beyond, the worker writing waits for the
// client (at the floor pace). Answers held in memory whole and files are queued without a copy.
constexpr size_t kOutboxBytes = size_t{256} << 10;

// How every answer written to a client begins, whatever the version of its request (the library's, and the
// reception's own).
constexpr std::string_view kAnswerStart = "HTTP/1.1 ";

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT); false on time-out, or on an error when writing.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout);

// One client connection and the request it is sending.
struct Connection {
  int fd = -1;
  std::string buffer;  // received and not yet taken; starts at the pending request's first byte
  Clock::time_point waiting_since = Clock::now();
  std::optional<Clock::time_point> request_start;
  Clock::time_point last_arrival;  // of the pending request's latest bytes
  size_t served = 0;
  size_t searched = 0;  // of buffer, for the head's end
  size_t head_end = std::string::npos;
  RequestHead head;
  ChunkScan chunks;
  size_t chunk_fed = 0;  // body bytes of `buffer` given to `chunks`
  uint64_t body_limit = 0;  // what the request's route takes, once its head is in
  // Where the next request begins in `buffer`, once the pending request's body is all here (its spilled part in
  // `spill`, the rest in `buffer`); npos while it is not. Decided by the framing alone: whatever a worker reads of
  // the body, what follows it is the next request.
  size_t body_end = std::string::npos;
  // A body larger than what is gathered in memory goes to a file as it arrives; `buffer` then holds the head and,
  // once the body is whole, what came after it.
  std::unique_ptr<HeldFile> spill;
  uint64_t spilled = 0;
  int spill_error = 0;  // why the body could not be written to its file
  bool peer_done = false;  // the client ended its side
  bool draining = false;   // answered for the last time; what still arrives is dropped
  bool from_head = false;  // answered from its head alone (a refusal): no body is waited for
  uint64_t gone_watch = 0; // the key of its watch for the client's going, while a worker serves it
  // The worker serving it has begun its answer (set under the watch's lock: see note_answer_begins()).
  bool answering = false;
  // Bytes of kAnswerStart the reception sent ahead of the answer, before it began (to tell whether an HTTP/1.0
  // client is gone): the answer goes on from there.
  size_t sent_ahead = 0;
  Clock::time_point drain_until;
  Outbox out;                    // what is still to be sent of its answers
  bool close_after_out = false;  // the last answer is in `out`: the connection ends once it is sent

  void next_request() {
    waiting_since = Clock::now();
    request_start = request_begun(buffer) ? std::optional(waiting_since) : std::nullopt;
    searched = 0;
    head_end = std::string::npos;
    head = {};
    chunks = {};
    chunk_fed = 0;
    body_limit = 0;
    body_end = std::string::npos;
    spill.reset();
    spilled = 0;
    spill_error = 0;
    from_head = false;
    answering = false;
    sent_ahead = 0;
  }

  // Body bytes of the pending request that have arrived (and, after a whole body, what followed it).
  uint64_t body_arrived() const {
    return head_end == std::string::npos ? 0 : spilled + (buffer.size() - head_end);
  }
};

// An answer's head (`bytes`, when they hold one whole) with one Connection header line (the first), and without
// Keep-Alive when it closes the connection. With `close`, the connection ends after it whatever the head said: its
// Connection line says so. `closes` tells whether the head as written ends the connection.
std::string answer_head(std::string_view bytes, bool close, bool& closes);

// Marks the answer to `conn`'s request as begun, before its first byte is queued: the reception, which may write an
// interim answer ahead of it while its client's going is watched, writes nothing from then on.
void note_answer_begins(Connection& conn);

// Serves the library from the bytes the reception gathered, then from the socket, within the request's time; counts
// a body without a length against the limit its route set. It serves the bytes of one request and no more: past the
// end of its body (by its length, its last chunk, or none) the stream ends, so nothing read while serving a request
// is ever the next one; and once the request is answered, what it left unread of its body is skipped.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, const WireLimits& limits, size_t body_limit)
      : conn_(conn),
        limits_(limits),
        body_limit_(body_limit),
        head_size_(conn.head_end == std::string::npos ? std::numeric_limits<uint64_t>::max() : conn.head_end) {}

  void set_body_limit(size_t bytes) { body_limit_ = bytes; }
  void set_range(std::optional<httplib::Range> range) { range_ = range; }
  const std::optional<httplib::Range>& range() const { return range_; }
  // Reads the request's body as its head frames it (see read_request_body()).
  bool read_body(const std::function<bool(const char*, size_t)>& receiver);
  size_t body_limit() const { return body_limit_; }
  BodyFault fault() const { return fault_; }

  // Once the request is answered: leaves the connection's buffer at the next request's first byte, past what was
  // left unread of this one's body. False when the connection must end: its answer said so, or that place is not
  // known (the rest of the body is still on its way, or was never framed). The request is taken off the buffer
  // whenever its end is known, an answer that ends the connection too: what is left is what the client sent after
  // it, and a connection with nothing left can be closed at once.
  bool end_request() {
    if (!next_request_known()) return false;
    conn_.buffer.erase(0, request_read() ? pos_ : conn_.body_end);
    return !closing_;
  }

  bool is_readable() const override {
    if (request_read()) return false;
    if (pos_ < conn_.buffer.size() || spill_left() > 0) return true;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(read_deadline() - Clock::now());
    return wait.count() > 0 && wait_for(conn_.fd, POLLIN, wait);
  }
  // Answers go to the connection's outbox; write() waits for room there while the client keeps the floor pace.
  bool is_writable() const override { return !write_failed_; }

  // The request's bytes in order: the head, the body in its file (if it went to one), then what is in the buffer
  // after the head, then the socket; nothing past the request's end.
  ssize_t read(char* ptr, size_t size) override {
    if (fault_ != BodyFault::none) return -1;
    const uint64_t left = left_in_request();
    if (left == 0) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    if (pos_ == conn_.head_end && spill_left() > 0) return read_spill(ptr, size);
    if (pos_ == conn_.buffer.size()) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    const size_t end = spill_left() > 0 && pos_ < conn_.head_end ? conn_.head_end : conn_.buffer.size();
    size_t n = std::min(size, end - pos_);
    std::memcpy(ptr, conn_.buffer.data() + pos_, n);
    n = take(ptr, n);
    if (fault_ != BodyFault::none) return -1;
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends what the socket takes at once and queues the rest, a slice at a time so that the copies queued stay
  // within kOutboxBytes; waits for room only while the client keeps the floor pace.
  ssize_t write(const char* ptr, size_t size) override {
    begin_answer();
    if (!head_written_) {
      // The library writes an answer's head whole, first, and adds its own "Connection: close" beside one a
      // handler set (and Keep-Alive beside it when only the handler closes); a client is told once. A request
      // whose end is not known by now (its handler is done with it) ends the connection, and its answer says so;
      // and an answer that says so ends it, whatever the library would do next.
      head_written_ = true;
      const std::string head = answer_head(std::string_view(ptr, size), !next_request_known(), closing_);
      if (head != std::string_view(ptr, size))
        return write(head.data(), head.size()) < 0 ? -1 : static_cast<ssize_t>(size);
    }
    if (ahead_ > 0) {
      // The start of the answer went ahead of it (Connection::sent_ahead). Were the answer to begin otherwise, the
      // client could only misread it: it gets none of it, and the connection ends.
      const size_t n = std::min(size, ahead_);
      if (std::string_view(ptr, n) != kAnswerStart.substr(conn_.sent_ahead - ahead_, n)) {
        write_failed_ = true;
        return -1;
      }
      ahead_ -= n;
      if (n == size) return static_cast<ssize_t>(size);
      return write(ptr + n, size - n) < 0 ? -1 : static_cast<ssize_t>(size);
    }
    if (deferred_ > 0) {  // bytes of a part queued by reference (queue_file, queue_body): already in the outbox
      size_t n = std::min(size, deferred_);
      deferred_ -= n;
      return static_cast<ssize_t>(n);
    }
    for (size_t done = 0; done < size;) {
      size_t slice = std::min(size - done, kOutboxBytes);
      if (!room_for(slice)) return -1;
      conn_.out.add(ptr + done, slice);
      done += slice;
      if (!flush()) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  // Queues `length` bytes of an open file (of a body in memory) as the next bytes of the answer; the library's
  // next write of `length` bytes stands for them.
  void queue_file(std::shared_ptr<const HeldFile> file, uint64_t offset, uint64_t length) {
    begin_answer();
    conn_.out.add(std::move(file), offset, length);
    deferred_ += static_cast<size_t>(length);
  }
  void queue_body(std::shared_ptr<const std::string> body, size_t offset, size_t length) {
    begin_answer();
    conn_.out.add(std::move(body), offset, length);
    deferred_ += length;
  }
  // Waits until everything written so far has been taken by the client (for an answer that then sleeps), while it
  // keeps the floor pace; false once it did not, or the connection failed.
  bool drain() {
    while (flush() && !conn_.out.empty())
      if (!wait_writable()) return false;
    return !write_failed_;
  }
  bool write_failed() const { return write_failed_; }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return conn_.fd; }

 private:
  void begin_answer() {
    if (answer_begun_) return;
    answer_begun_ = true;
    note_answer_begins(conn_);
    ahead_ = conn_.sent_ahead;  // the reception sends nothing more ahead from here on
  }

  uint64_t spill_left() const { return conn_.spill ? conn_.spilled - spill_pos_ : 0; }

  // Whether every byte of the request, to the end of its body as framed, has been read.
  bool request_read() const {
    if (head_size_ == std::numeric_limits<uint64_t>::max() || taken_ < head_size_) return false;
    const RequestHead& head = conn_.head;
    if (head.chunked) return scan_.done();
    return !head.other_coding && taken_ - head_size_ == head.content_length.value_or(0);
  }
  // How many more bytes the request has, as far as its framing tells before they are read (a chunked body's end is
  // found as it is read; a body coded "identity", or a request whose head never ended, runs to the end of the stream).
  uint64_t left_in_request() const {
    if (request_read()) return 0;
    const RequestHead& head = conn_.head;
    const uint64_t length = head.content_length.value_or(0), most = std::numeric_limits<uint64_t>::max();
    if (head_size_ == most || head.chunked || head.other_coding || length > most - head_size_) return most;
    return head_size_ + length - taken_;
  }
  // Whether the next request's first byte is known: this one was read to its end, or its body was all here when
  // the reception handed it over and the buffer still holds it as gathered.
  bool next_request_known() const { return request_read() || (!refilled_ && conn_.body_end != std::string::npos); }

  ssize_t read_spill(char* ptr, size_t size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, spill_left()));
    ssize_t n;
    do n = ::pread(conn_.spill->fd(), ptr, want, static_cast<off_t>(spill_pos_));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    const size_t used = take(ptr, static_cast<size_t>(n));
    if (fault_ != BodyFault::none) return -1;
    spill_pos_ += used;
    return static_cast<ssize_t>(used);
  }

  // The reception hands a worker a request whose body is in; what a worker still reads from the socket (the rest
  // of a body refused while it streams) keeps to the request's time.
  Clock::time_point read_deadline() const {
    return limits_.arrival_deadline(conn_.request_start.value_or(conn_.waiting_since), conn_.last_arrival,
                                    conn_.body_arrived());
  }

  // Replaces the taken bytes with what the socket has, waiting no longer than the request may still take.
  ssize_t fill() {
    conn_.buffer.clear();
    pos_ = 0;
    refilled_ = true;
    if (conn_.peer_done) return 0;
    const auto deadline = read_deadline();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() <= 0 || !wait_for(conn_.fd, POLLIN, wait)) {
      if (Clock::now() >= deadline) fault_ = BodyFault::timed_out;
      return -1;
    }
    conn_.buffer.resize(64 * 1024);
    ssize_t n;
    do n = ::recv(conn_.fd, conn_.buffer.data(), conn_.buffer.size(), 0);
    while (n < 0 && errno == EINTR);
    conn_.buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0) conn_.peer_done = true;
    if (n > 0) conn_.last_arrival = Clock::now();
    return n;
  }

  // Sends what is queued as far as the socket takes it; false once the connection failed.
  bool flush() {
    if (!write_failed_ && conn_.out.flush(conn_.fd) == Outbox::Flush::failed) write_failed_ = true;
    return !write_failed_;
  }

  // Waits until the socket takes more, no longer than the floor pace allows the client; false once it is past.
  bool wait_writable() {
    const auto since = conn_.out.behind_since().value_or(Clock::now());
    auto deadline = limits_.request_deadline(since, conn_.out.taken_behind());
    if (deadline <= Clock::now()) {  // unless it has taken more meanwhile than the socket had room for
      conn_.out.note_taken(conn_.fd);
      deadline = limits_.request_deadline(since, conn_.out.taken_behind());
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      write_failed_ = true;
      return false;
    }
    pollfd p{conn_.fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    while (r < 0 && errno == EINTR);
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) write_failed_ = true;
    return !write_failed_;
  }

  // Whether `size` more bytes may be copied into the outbox, waiting for the client to take some if not.
  bool room_for(size_t size) {
    while (!write_failed_ && !conn_.out.empty() && conn_.out.copied() + size > kOutboxBytes)
      if (!wait_writable() || !flush()) break;
    return !write_failed_;
  }

  // Takes the next `n` bytes read (`data`); returns how many of them are the request's (a chunked body ends with
  // its last chunk). Sets a fault once a body without a length passes its limit, or once chunked framing is not
  // read as the library reads it.
  size_t take(const char* data, size_t n) {
    const uint64_t offset = taken_;  // from the request's first byte
    if (offset + n <= head_size_) {
      taken_ += n;
      return n;
    }
    const uint64_t from = std::max(offset, head_size_);
    size_t body = static_cast<size_t>(offset + n - from);
    const RequestHead& head = conn_.head;
    if (head.chunked) {
      body = scan_.feed(std::string_view(data + (from - offset), body));
      if (scan_.malformed()) fault_ = BodyFault::malformed;
      else if (scan_.announced() > body_limit_) fault_ = BodyFault::too_large;
    } else if (head.other_coding && body_bytes_ + body > body_limit_) {
      fault_ = BodyFault::too_large;
    }
    body_bytes_ += body;
    const size_t used = static_cast<size_t>(from - offset) + body;
    taken_ += used;
    return used;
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
  size_t pos_ = 0;           // taken from conn_.buffer
  uint64_t spill_pos_ = 0;   // taken from conn_.spill
  uint64_t taken_ = 0;       // request bytes taken, from its first
  // Where the body starts, from the request's first byte; the whole buffer when the reception found no head end (the
  // library reads and refuses what it finds).
  uint64_t head_size_;
  uint64_t body_bytes_ = 0;
  ChunkScan scan_;
  std::optional<httplib::Range> range_;
  BodyFault fault_ = BodyFault::none;
  size_t deferred_ = 0;  // bytes the library will write that stand for parts queued by reference
  size_t ahead_ = 0;     // bytes of the answer's start the reception sent that the library has yet to write
  bool refilled_ = false;  // the buffer was read to its end and refilled from the socket: conn_.body_end is gone
  bool closing_ = false;   // the answer's head said the connection ends
  bool head_written_ = false;
  bool answer_begun_ = false;
  bool write_failed_ = false;
};

// The stream of the request being served on this thread, for the functions of wire_server.h (null between them).
void set_current_stream(ConnectionStream* stream);

}  // namespace qm
