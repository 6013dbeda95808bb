#include "reception.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace qm {

Reception::Reception(WireServer& server) : server_(server), limits_(server.limits_) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint64_t>(wake_);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  for (int i = 0; i < limits_.workers; ++i) idlers_.push_back(std::make_unique<Idle>());
  idle_.reserve(idlers_.size());
  for (auto& idle : idlers_) workers_.emplace_back([this, me = idle.get()] { work_loop(*me); });
  stand_in_ = std::thread([this] { stand_in_loop(); });
}

Reception::~Reception() {
  shutdown();
  server_.reception_ = nullptr;
  ::close(epoll_);
  ::close(wake_);
}

void Reception::shutdown() {
  if (stopping_.exchange(true)) return;
  wake();
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_closed_ = true;
    while (Idle* idle = take_idle()) idle->cv.notify_one();
    stand_in_cv_.notify_all();
  }
  for (auto& t : workers_) t.join();
  stand_in_.join();
  // Nobody leads now: what is still held is closed here.
  for (auto& [conn, fresh] : incoming_) close_now(*conn);
  incoming_.clear();
  for (auto& [fd, conn] : waiting_) close_now(*conn);
  waiting_.clear();
  for (auto& conn : jobs_) close_now(*conn);
  jobs_.clear();
  for (auto& idle : idlers_)
    if (idle->accepted >= 0) {
      ::close(std::exchange(idle->accepted, -1));
      --open_;
    }
}

// Within the cap, a new connection goes to an idle worker at once, as it would to a thread of its own: its request
// is nearly always in by the time the worker looks, and a client that asks once and closes costs the reception
// nothing. The worker also sets the connection up, so that the accept loop, which takes connections one at a time,
// does no more for each than pass it on. Beyond the cap, the reception makes room for it first.
void Reception::admit(int fd) {
  if (++open_ <= limits_.max_connections && offer_to_idle_worker(fd)) return;
  hand_to_reception(connection_for(fd), true);
}

// TCP_NODELAY comes with the socket from the listening one (WireServer sets it there).
std::unique_ptr<Connection> Reception::connection_for(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);  // an accepted socket has no other status flag to keep
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;
  return conn;
}

void Reception::hand_to_reception(std::unique_ptr<Connection> conn, bool fresh) {
  {
    std::lock_guard lock(incoming_mutex_);
    if (!stopping_) {
      incoming_.push_back({std::move(conn), fresh});
      conn = nullptr;
    }
  }
  if (conn) close_now(*conn);
  else wake();
}

void Reception::wake() {
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

void Reception::close_now(Connection& conn) {
  ::close(conn.fd);
  conn.fd = -1;
  --open_;
}

// A connection is watched for what it waits on: the client's next bytes, or room for the rest of its answers.
void Reception::watch(Connection& conn, int op) {
  epoll_event ev{};
  ev.events = conn.out.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  ev.data.u64 = static_cast<uint64_t>(conn.fd);
  ::epoll_ctl(epoll_, op, conn.fd, &ev);
}

void Reception::forget(int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close_now(*it->second);
  waiting_.erase(it);
}

// Sends a last answer (if any), ends our side and drops what the client still sends for a while.
void Reception::linger(Connection& conn, const std::string& answer) {
  conn.spill.reset();  // what arrived of a body nobody will read
  send_best_effort(conn.fd, answer);
  ::shutdown(conn.fd, SHUT_WR);
  conn.draining = true;
  conn.drain_until = Clock::now() + kLinger;
}

// One turn of the reception: sleeps (if `sleep`) until a connection has something to read, one is handed over, the
// nearest of their deadlines passes, or the client of a watched answer goes (with no connection waiting, until
// woken); then deals with what it was woken for.
void Reception::receive_turn(bool sleep) {
  const auto wake_key = static_cast<uint64_t>(wake_);
  int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), sleep ? timeout_ms_ : 0);
  // The wake-up is taken before what was handed over: a hand-over after this read wakes the next wait.
  for (int i = 0; i < n; ++i)
    if (events_[static_cast<size_t>(i)].data.u64 == wake_key) {
      uint64_t count;
      (void)::read(wake_, &count, sizeof count);
    }
  take_incoming();
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events_[static_cast<size_t>(i)].data.u64;
    if (key == wake_key) continue;
    if (key >= kFirstGoneWatch) {
      client_gone(key, events_[static_cast<size_t>(i)].events);
      continue;
    }
    int fd = static_cast<int>(key);
    if (auto it = waiting_.find(fd); it != waiting_.end()) {
      if (it->second->out.empty())
        on_readable(fd, *it->second);
      else
        on_writable(fd, *it->second);
    }
  }
  auto now = Clock::now();
  std::optional<Clock::time_point> next = sweep(now);
  // Rounded up: a wait cut short of the deadline would only turn the loop once more for nothing.
  timeout_ms_ = next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()) : -1;
}

// Tells a watch that its client went, unless it ended since epoll_wait() reported it, or the client only ended its
// side of the connection (see ended_its_side_only()). Run under the lock, so that a worker ending the watch waits
// for the call rather than have it run into an answer that is over.
void Reception::client_gone(uint64_t key, uint32_t events) {
  std::lock_guard lock(gone_mutex_);
  auto it = gone_watches_.find(key);
  if (it == gone_watches_.end()) return;
  if (!(events & (EPOLLERR | EPOLLHUP)) && ended_its_side_only(key, it->second)) return;
  std::function<void()> on_gone = std::move(it->second.on_gone);
  gone_watches_.erase(it);  // its descriptor stays in the set, disarmed, until the worker ends the watch
  if (on_gone) on_gone();
}

void Reception::take_incoming() {
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> batch;
  {
    std::lock_guard lock(incoming_mutex_);
    batch.swap(incoming_);
  }
  for (auto& [conn, fresh] : batch) {
    if (fresh && !make_room()) {
      // Every place is held by a request being served; this one cannot wait for one.
      send_best_effort(conn->fd, whole_answer(503, "Too many connections"));
      close_now(*conn);
      continue;
    }
    int fd = conn->fd;
    Connection& c = *conn;
    waiting_[fd] = std::move(conn);
    watch(c);
    if (!c.out.empty()) {
      on_writable(fd, c);
      continue;
    }
    // What the client sent already is taken now: a request that is all here goes to a worker at once rather
    // than wait, among the idle, for the next turn of the loop.
    on_readable(fd, c);
  }
}

// While more connections are open than allowed, closes one the reception holds: first one already answered for
// the last time, then the one idle the longest, then the request that has taken longest to arrive.
bool Reception::make_room() {
  auto rank = [](const Connection& c) { return c.draining ? 0 : !c.request_start ? 1 : 2; };
  while (open_ > limits_.max_connections) {
    auto victim = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (victim == waiting_.end()) {
        victim = it;
        continue;
      }
      const Connection &c = *it->second, &v = *victim->second;
      if (rank(c) < rank(v) || (rank(c) == rank(v) && c.waiting_since < v.waiting_since)) victim = it;
    }
    if (victim == waiting_.end()) return false;
    if (rank(*victim->second) == 2 && victim->second->out.empty())  // not into the middle of an answer
      send_best_effort(victim->first, whole_answer(503, "Too many connections"));
    forget(victim->first);
  }
  return true;
}

// Sends what the client has room for of the answers a worker wrote; once all is sent, the connection waits for
// its next request, or ends.
void Reception::on_writable(int fd, Connection& conn) {
  switch (conn.out.flush(fd)) {
    case Outbox::Flush::blocked:
      return;
    case Outbox::Flush::failed:
      forget(fd);
      return;
    case Outbox::Flush::done:
      break;
  }
  watch(conn, EPOLL_CTL_MOD);
  if (!conn.close_after_out) {
    conn.next_request();
    on_readable(fd, conn);
  } else if (conn.peer_done) {
    forget(fd);
  } else {
    linger(conn, "");
  }
}

void Reception::on_readable(int fd, Connection& conn) {
  take_available(conn);
  if (conn.draining) {
    if (conn.peer_done) forget(fd);
    return;
  }
  if (Readiness r = evaluate(conn); r != Readiness::waiting)
    hand_over(fd, conn, r);
  else if (conn.peer_done)
    forget(fd);  // ended before a whole request: nothing to answer
}

// When a waiting connection's time is up: the end of its lingering, of its idle time between requests, or of
// the time its request has to arrive in.
std::optional<Clock::time_point> Reception::deadline(const Connection& conn) const {
  if (conn.draining) return conn.drain_until;
  // A client taking its answers must keep the pace a body must arrive at.
  if (!conn.out.empty())
    return limits_.request_deadline(conn.out.behind_since().value_or(conn.waiting_since), conn.out.taken_behind());
  if (!conn.request_start) return conn.waiting_since + limits_.idle;
  return limits_.arrival_deadline(*conn.request_start, conn.last_arrival, conn.body_arrived());
}

// Ends the connections whose time is up; returns the nearest deadline of those left.
std::optional<Clock::time_point> Reception::sweep(Clock::time_point now) {
  std::vector<int> idle, late;
  std::optional<Clock::time_point> next;
  for (auto& [fd, conn] : waiting_) {
    std::optional<Clock::time_point> due = deadline(*conn);
    if (!due) continue;
    if (now >= *due && !conn->out.empty()) {  // a client behind may have taken more than the socket had room for
      conn->out.note_taken(fd);
      due = deadline(*conn);
    }
    if (now < *due) {
      next = next ? std::min(*next, *due) : *due;
    } else if (conn->draining || !conn->request_start || !conn->out.empty()) {
      idle.push_back(fd);  // nothing to answer (a late reader is in the middle of an answer)
    } else {
      late.push_back(fd);
    }
  }
  for (int fd : idle) forget(fd);
  for (int fd : late) {
    Connection& conn = *waiting_[fd];
    linger(conn, whole_answer(408, "Request not received in time"));
    next = next ? std::min(*next, conn.drain_until) : conn.drain_until;
  }
  return next;
}

}  // namespace qm
