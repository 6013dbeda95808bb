#include "reception.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>


namespace qm {

namespace {
// The request a worker is serving, for watch_client_gone().
struct Serving {
  WireServer::Hub* hub = nullptr;
  Connection* conn = nullptr;
};
thread_local Serving t_serving;
}  // namespace

bool watch_client_gone(std::function<void()> on_gone) {
  return t_serving.hub && t_serving.hub->watch_gone(*t_serving.conn, std::move(on_gone));
}

// Hands a request whose body is all here to a worker; one whose body a worker must still read from the socket
// waits for one of a few places, so that bodies sent slowly after a quick start cannot hold every worker.
void WireServer::Hub::ready(int fd, Connection& conn) {
  Readiness r = evaluate(conn);
  if (r == Readiness::waiting) return;
  if (r == Readiness::partial) {
    if (reading_bodies_ >= kBodyReaders) {
      conn.parked = true;
      // Read no more of it until it has a place; only its client's going wakes it meanwhile (a hang-up or an
      // error always would: epoll reports them whatever is asked for).
      epoll_event ev{};
      ev.events = conn.client_ending ? 0u : static_cast<uint32_t>(EPOLLRDHUP);
      ev.data.u64 = static_cast<uint64_t>(fd);
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
      parked_.push_back({fd, &conn});
      return;
    }
    ++reading_bodies_;
    conn.reads_body = true;
  }
  dispatch(fd);
}

void WireServer::Hub::leave_parking(Connection& conn) {
  conn.parked = false;
  std::erase_if(parked_, [&](const auto& entry) { return entry.second == &conn; });
}

void WireServer::Hub::unpark() {
  while (reading_bodies_ < kBodyReaders && !parked_.empty()) {
    auto [fd, conn] = parked_.front();
    parked_.pop_front();
    auto it = waiting_.find(fd);
    if (it == waiting_.end() || it->second.get() != conn || !conn->parked || conn->draining) continue;
    conn->parked = false;
    ++reading_bodies_;
    conn->reads_body = true;
    dispatch(fd);
  }
}

void WireServer::Hub::dispatch(int fd) {
  auto it = waiting_.find(fd);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  auto conn = std::move(it->second);
  waiting_.erase(it);
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(conn));
    ++jobs_waiting_;
  }
  jobs_cv_.notify_one();
}

void WireServer::Hub::work_loop() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_cv_.wait(lock, [&] { return !jobs_.empty() || jobs_closed_; });
      if (jobs_.empty()) return;
      conn = std::move(jobs_.front());
      jobs_.pop_front();
      --jobs_waiting_;
    }
    serve(std::move(conn));
  }
}

// Serves the connection's request, and the next ones for as long as each is here whole by the time the one
// before is answered (or a moment after): a client asking one request after another is served by one worker, as
// a connection of its own would be, without going through the reception between them. Anything else goes back
// to the reception: a request still arriving, a body a worker must read from the socket (those take a place),
// the connection's end, and every connection once other requests wait for a worker.
void WireServer::Hub::serve(std::unique_ptr<Connection> conn) {
  bool keep;
  do {
    t_serving = {this, conn.get()};
    keep = server_.serve_one(*conn);
    t_serving = {};
    unwatch_gone(*conn);  // before its descriptor goes back to the reception's set, or is closed
    if (conn->reads_body) {
      conn->reads_body = false;
      --reading_bodies_;
      wake();  // a parked request may go on
    }
    // An answer the client has not taken whole goes on from the reception, which sends the rest as the client
    // takes it: the next request waits until then.
    if (keep && conn->out.empty()) conn->next_request();
  } while (keep && conn->out.empty() && next_request_here(*conn));
  if (!conn->out.empty()) {
    conn->close_after_out = !keep;
    hand_to_reception(std::move(conn), false);
    return;
  }
  if (!keep && conn->peer_done) {
    close_now(*conn);
    return;
  }
  if (!keep) linger(*conn, "");
  hand_to_reception(std::move(conn), false);
}

// Whether the connection's next request is here whole, waiting a moment for it when nothing is; what arrived
// stays on the connection either way.
bool WireServer::Hub::next_request_here(Connection& conn) {
  if (jobs_waiting_ > 0 || stopping_) return false;
  if (conn.buffer.empty() && !wait_for(conn.fd, POLLIN, kNextRequestWait)) return false;
  take_available(conn);
  return !conn.buffer.empty() && evaluate(conn) == Readiness::complete;
}

// See watch_client_gone(); `conn` is held by the calling worker. Only the client's close and failures are asked
// for (hang-ups and errors always are): reading and writing stay with the worker, and one-shot keeps a closed
// socket from being reported again and again.
bool WireServer::Hub::watch_gone(Connection& conn, std::function<void()> on_gone) {
  std::lock_guard lock(gone_mutex_);
  if (conn.gone_watch) return false;
  const uint64_t key = next_gone_watch_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev) != 0) return false;
  gone_watches_.emplace(key, std::move(on_gone));
  conn.gone_watch = key;
  return true;
}

// Ends the watch of a connection a worker holds, if any. A call in flight is waited for: it runs under the lock.
void WireServer::Hub::unwatch_gone(Connection& conn) {
  std::lock_guard lock(gone_mutex_);
  if (!conn.gone_watch) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
  gone_watches_.erase(conn.gone_watch);
  conn.gone_watch = 0;
}

}  // namespace qm
