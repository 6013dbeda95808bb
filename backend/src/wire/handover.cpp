#include "reception.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "ascii_text.h"
#include "disk_space.h"

namespace qm {

namespace {
// The request a worker is serving, for watch_client_gone().
struct Serving {
  Reception* reception = nullptr;
  Connection* conn = nullptr;
};
thread_local Serving t_serving;

// Whether the client said that the request it sent is its last: "close" among the Connection header's options, or
// HTTP/1.0 without "keep-alive".
bool client_closes(const httplib::Request& req) {
  bool keep_alive = false;
  auto [from, to] = req.headers.equal_range("Connection");
  for (auto it = from; it != to; ++it) {
    std::string_view options = it->second;
    while (!options.empty()) {
      const size_t comma = std::min(options.find(','), options.size());
      const std::string_view option = trim_blanks(options.substr(0, comma));
      if (iequals(option, "close")) return true;
      keep_alive = keep_alive || iequals(option, "keep-alive");
      options.remove_prefix(std::min(comma + 1, options.size()));
    }
  }
  return req.version == "HTTP/1.0" && !keep_alive;
}

// Whether a connection ending after its answer can be closed at once: its client sends nothing more (a request
// without a body, from a client that said it was its last, and nothing after it). Closing a socket with unread
// bytes would reset the connection, which can destroy the answer before the client reads it; such a connection
// lingers.
bool closes_cleanly(const Connection& conn) {
  const RequestHead& head = conn.head;
  if (!conn.buffer.empty() || head.announces_body() || head.expects_continue || !client_closes(head.request))
    return false;
  char byte;
  const ssize_t n = ::recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}
}  // namespace

bool watch_client_gone(std::function<void()> on_gone, std::function<void()> on_doubt) {
  return t_serving.reception && t_serving.reception->watch_gone(*t_serving.conn, std::move(on_gone), std::move(on_doubt));
}

void note_answer_begins(Connection& conn) {
  if (t_serving.reception && t_serving.conn == &conn)
    t_serving.reception->answer_begins(conn);
  else
    conn.answering = true;  // nobody watches it
}

namespace {
// The answer to a request whose body could not be kept. A full disk is no fault of the request, and the same
// request goes through once there is room; any other failure to keep the body is the server's, and says what it was.
std::string unkept_body_answer(int spill_error) {
  const FailureAnswer answer = errno_answer(spill_error, "Cannot receive the request body", true);
  return whole_answer(answer.status, answer.detail);
}
}  // namespace

// Hands a request that is in to a worker; refuses one whose body could not be kept.
void Reception::hand_over(int fd, Connection& conn, Readiness readiness) {
  switch (readiness) {
    case Readiness::waiting:
      return;
    case Readiness::failed:
      linger(conn, unkept_body_answer(conn.spill_error));
      return;
    case Readiness::complete:
      if (standing_in_ && stand_in_serves(conn)) {
        auto it = waiting_.find(fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        std::unique_ptr<Connection> held = std::move(it->second);
        waiting_.erase(it);
        serve(std::move(held), true);
        return;
      }
      dispatch(fd);
  }
}

bool Reception::stand_in_serves(const Connection& conn) const {
  return server_.answered_at_reception_ && server_.answered_at_reception_(conn.head.request);
}

// Queues the request for a worker. The leader wakes none here: it serves the first request of its turn itself
// and wakes a worker for each of the others once the turn is over (work_loop()).
void Reception::dispatch(int fd) {
  auto it = waiting_.find(fd);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  auto conn = std::move(it->second);
  waiting_.erase(it);
  std::lock_guard lock(jobs_mutex_);
  jobs_.push_back(std::move(conn));
  ++jobs_waiting_;
}

// The worker that began waiting last, taken from those waiting and marked woken (under jobs_mutex_); null when
// none waits. It is notified by the caller, once the lock is released where it can be.
Reception::Idle* Reception::take_idle() {
  if (idle_.empty()) return nullptr;
  Idle* idle = idle_.back();
  idle_.pop_back();
  idle->woken = true;
  return idle;
}

// Hands a connection just accepted to a worker that waits for work, if one does besides the one that is to lead
// the reception: the lead is never left to nobody for a new connection.
bool Reception::offer_to_idle_worker(int fd) {
  Idle* idle;
  {
    std::lock_guard lock(jobs_mutex_);
    if (jobs_closed_ || idle_.size() <= (leading_ ? 0u : 1u)) return false;
    idle = take_idle();
    idle->accepted = fd;
  }
  idle->cv.notify_one();  // after the lock, so that the worker does not wake into it
  return true;
}

// Each worker serves the requests queued for it; when none is and nobody leads the reception, it leads it until a
// turn has found a request, then serves that request itself and leaves the lead to another. The thread woken by a
// request's bytes is the one that serves it: an idle server hands a request from one thread to another only once
// it is answered, and the reception goes on meanwhile. A worker may also be handed a connection just accepted.
void Reception::work_loop(Idle& me) {
  std::vector<Idle*> to_wake;
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    while (me.accepted < 0 && jobs_.empty() && !jobs_closed_ && (leading_ || stopping_)) {
      // A worker free again takes the lead back from the stand-in, which learns of it at the end of its turn.
      if (stand_in_leads_ && idle_.empty()) wake();
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken; });
      me.woken = false;
    }
    if (me.accepted >= 0) {
      const int fd = std::exchange(me.accepted, -1);
      lock.unlock();
      serve_accepted(fd);
      lock.lock();
      continue;
    }
    const bool lead = jobs_.empty() && !jobs_closed_;
    if (lead) {
      leading_ = true;
      lock.unlock();
      // At least one turn, without sleeping while requests wait for a worker: under load too, the reception
      // takes new connections, sends what slow readers take and ends what is out of time.
      if (!stopping_) do receive_turn(jobs_waiting_ == 0);
      while (!stopping_ && jobs_waiting_ == 0);
      lock.lock();
      leading_ = false;
    }
    if (jobs_.empty()) {
      if (jobs_closed_ || stopping_) return;
      continue;
    }
    std::unique_ptr<Connection> conn = std::move(jobs_.front());
    jobs_.pop_front();
    --jobs_waiting_;
    // A follower for each request left, and, from a leader, one to lead.
    for (size_t i = lead ? 0 : 1; i <= jobs_.size(); ++i)
      if (Idle* idle = take_idle()) to_wake.push_back(idle);
    // No worker is left to lead (each one is serving, or woken for a request): the stand-in leads until one is free.
    if (!leading_ && idle_.empty()) stand_in_cv_.notify_one();
    lock.unlock();
    for (Idle* idle : to_wake) idle->cv.notify_one();
    to_wake.clear();
    serve(std::move(conn));
    lock.lock();
  }
}

// Leads the reception while every worker is serving a request: requests it finds wait for the first worker to
// come free (and are handed to idle ones at the end of each turn), except those that wait for nothing, which it
// answers itself; the lead goes back to a worker as soon as one is idle. It sleeps between turns whether requests
// wait or not, since it serves none of them.
void Reception::stand_in_loop() {
  std::vector<Idle*> to_wake;
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    stand_in_cv_.wait(lock, [&] { return jobs_closed_ || (!leading_ && idle_.empty()); });
    if (jobs_closed_) return;
    leading_ = stand_in_leads_ = true;
    bool lead = true;
    while (lead) {
      // What a worker leading before found and queued, and the stand-in answers itself, is not left behind the
      // requests that wait for a worker.
      std::vector<std::unique_ptr<Connection>> answered_here;
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (stand_in_serves(**it)) {
          answered_here.push_back(std::move(*it));
          it = jobs_.erase(it);
          --jobs_waiting_;
        } else {
          ++it;
        }
      }
      lock.unlock();
      standing_in_ = true;
      for (auto& conn : answered_here) serve(std::move(conn), true);
      if (!stopping_) receive_turn(true);
      standing_in_ = false;
      lock.lock();
      for (size_t i = 0; i < jobs_.size(); ++i) {
        Idle* idle = take_idle();
        if (!idle) break;
        to_wake.push_back(idle);
      }
      lead = idle_.empty() && !jobs_closed_ && !stopping_;
      if (!lead) {
        leading_ = stand_in_leads_ = false;
        if (Idle* idle = take_idle()) to_wake.push_back(idle);  // to lead, unless the server stops
      }
      for (Idle* idle : to_wake) idle->cv.notify_one();
      to_wake.clear();
    }
  }
}

// A connection handed over as accepted: its first request is served if it is here (or a moment after); the
// reception sees to anything else (a request still arriving, a refusal being drained), and a client that has gone
// without asking anything is let go.
void Reception::serve_accepted(int fd) {
  std::unique_ptr<Connection> conn = connection_for(fd);
  switch (first_request_here(*conn)) {
    case Readiness::complete:
      serve(std::move(conn));
      return;
    case Readiness::failed:
      linger(*conn, unkept_body_answer(conn->spill_error));
      hand_to_reception(std::move(conn), false);
      return;
    case Readiness::waiting:
      if (conn->peer_done && conn->buffer.empty()) close_now(*conn);
      else hand_to_reception(std::move(conn), false);
      return;
  }
}

// Serves the connection's request, and the next ones for as long as each is here whole by the time the one
// before is answered (or a moment after): a client asking one request after another is served by one worker, as
// a connection of its own would be, without going through the reception between them. Anything else goes back
// to the reception: a request still arriving, the connection's end, and every connection once other requests wait
// for a worker.
void Reception::serve(std::unique_ptr<Connection> conn, bool one_only) {
  bool keep;
  do {
    t_serving = {this, conn.get()};
    keep = server_.serve_one(*conn);
    t_serving = {};
    unwatch_gone(*conn);  // before its descriptor goes back to the reception's set, or is closed
    // An answer the client has not taken whole goes on from the reception, which sends the rest as the client
    // takes it: the next request waits until then.
    if (keep && conn->out.empty()) conn->next_request();
  } while (keep && conn->out.empty() && !one_only && next_request_here(*conn));
  if (!conn->out.empty()) {
    conn->close_after_out = !keep;
    hand_to_reception(std::move(conn), false);
    return;
  }
  // A client that has gone, or ended its side with nothing left to answer, is sent nothing more (whole requests it
  // sent before its end were served above; part of one goes to the reception, which says what is wrong with it);
  // one that asked for this answer to be its last, and sent nothing after it, is closed here, as a connection of its
  // own would be, without lingering at the reception.
  if ((conn->peer_done && conn->buffer.empty()) || (!keep && closes_cleanly(*conn))) {
    close_now(*conn);
    return;
  }
  if (!keep) linger(*conn, "");
  hand_to_reception(std::move(conn), false);
}

// The first request of a connection handed over as accepted: taken if it is here, else waited for a moment (as
// in next_request_here()).
Reception::Readiness Reception::first_request_here(Connection& conn) {
  take_available(conn);
  if (conn.buffer.empty() && !conn.peer_done && jobs_waiting_ == 0 && !stopping_ &&
      wait_for(conn.fd, POLLIN, kNextRequestWait))
    take_available(conn);
  return evaluate(conn);
}

// Whether the connection's next request is here whole, waiting a moment for it when nothing is; what arrived
// stays on the connection either way.
bool Reception::next_request_here(Connection& conn) {
  if (jobs_waiting_ > 0 || stopping_) return false;
  if (conn.buffer.empty() && !wait_for(conn.fd, POLLIN, kNextRequestWait)) return false;
  take_available(conn);
  return !conn.buffer.empty() && evaluate(conn) == Readiness::complete;
}

// See watch_client_gone(); `conn` is held by the calling worker. Only the end of the client's side and failures
// are asked for (hang-ups and errors always are): reading and writing stay with the worker, and one-shot keeps a
// closed socket from being reported again and again.
bool Reception::watch_gone(Connection& conn, std::function<void()> on_gone, std::function<void()> on_doubt) {
  std::lock_guard lock(gone_mutex_);
  if (conn.gone_watch) return false;
  const uint64_t key = next_gone_watch_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev) != 0) return false;
  gone_watches_.emplace(key, GoneWatch{&conn, std::move(on_gone), std::move(on_doubt)});
  conn.gone_watch = key;
  return true;
}

void Reception::answer_begins(Connection& conn) {
  // Only a watch reads it from the reception's thread; this worker sets and ends the watch itself.
  if (!conn.gone_watch) {
    conn.answering = true;
    return;
  }
  std::lock_guard lock(gone_mutex_);
  conn.answering = true;
}

namespace {
// What an HTTP/1.1 client takes ahead of any answer (RFC 9110 asks every client to read 1xx answers it did not
// expect).
constexpr std::string_view kInterimAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

Ahead send_ahead(int fd, std::string_view bytes, ssize_t& sent) {
  sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return Ahead::written;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Ahead::none : Ahead::failed;
}

// The first bytes of the answer to an HTTP/1.0 client, which reads no interim answer, sent ahead of the rest (once);
// the worker writing the answer leaves out what went (see Connection::sent_ahead).
Ahead send_answer_start(Connection& conn) {
  if (conn.sent_ahead > 0) return Ahead::none;
  ssize_t sent;
  const Ahead ahead = send_ahead(conn.fd, kAnswerStart, sent);
  if (ahead == Ahead::written) conn.sent_ahead = static_cast<size_t>(sent);
  return ahead;
}

// Bytes in the socket's send queue that its peer has not acknowledged yet.
int unacknowledged_bytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}
}  // namespace

bool takes_interim_answers(const Connection& conn) { return conn.head.request.version == "HTTP/1.1"; }

Ahead send_interim_answer(const Connection& conn) {
  if (!takes_interim_answers(conn)) return Ahead::none;
  ssize_t sent;
  return send_ahead(conn.fd, kInterimAnswer, sent);
}

// The client ended its side (a FIN came): a client that closed its socket, or one that only shut down its sending
// side once its request was sent and is still reading. The two look alike until something is written to them, so
// something is, which a client that closed its socket answers with a reset: when nothing of the answer is written
// yet (and no earlier bytes wait to be acknowledged, so the socket takes it whole), an interim answer, or to an
// HTTP/1.0 client the first bytes of its answer; else what the watcher writes when asked (an event stream's ping).
// Either way the watch goes on for a reset or an error; a client that only ended its side keeps its answer. True
// while the client may still be there.
bool Reception::ended_its_side_only(uint64_t key, GoneWatch& watch) {
  Connection& conn = *watch.conn;
  if (!conn.answering) {
    if (unacknowledged_bytes(conn.fd) == 0) {
      const Ahead ahead = takes_interim_answers(conn) ? send_interim_answer(conn) : send_answer_start(conn);
      if (ahead == Ahead::failed) return false;  // a failed write: it is gone
    }
  } else if (watch.on_doubt) {
    watch.on_doubt();
  }
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // hang-ups and errors only
  ev.data.u64 = key;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev) == 0;
}

// Ends the watch of a connection a worker holds, if any. A call in flight is waited for: it runs under the lock.
void Reception::unwatch_gone(Connection& conn) {
  std::lock_guard lock(gone_mutex_);
  if (!conn.gone_watch) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
  gone_watches_.erase(conn.gone_watch);
  conn.gone_watch = 0;
}

}  // namespace qm
