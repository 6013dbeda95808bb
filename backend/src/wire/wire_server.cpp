#include "wire_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection_stream.h"

namespace qm {

namespace {

// After a refusal the rest of what the client sends is read and dropped for this long before the connection is
// closed: closing with unread bytes would reset the connection and could destroy the answer before it is read.
constexpr std::chrono::milliseconds kLinger{2000};
// Workers that may be reading bodies from their sockets at once (larger than what the reception gathers); the
// rest of the pool always serves requests that are already here.
constexpr int kBodyReaders = 16;
// How long a worker that has answered a request waits for the connection's next one before handing it back to
// the reception: a client asking one request after another sends it within this.
constexpr std::chrono::milliseconds kNextRequestWait{1};
// Keys of the reception's epoll set: a connection it holds, or its wake-up, is keyed by its descriptor; a watch for
// a client's going by a number of its own from here on, never used twice, so that an event of a watch that has
// ended meanwhile finds nothing, even if its descriptor now belongs to another connection.
constexpr uint64_t kFirstGoneWatch = uint64_t{1} << 32;

void send_best_effort(int fd, const std::string& bytes) {
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string plain_answer(int status, const char* reason, const std::string& detail) {
  std::string body = "{\"detail\": \"" + detail + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

#ifdef QUILLMAR_TEST_HOOKS
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n > 0 ? n : fallback;
}
#endif

}  // namespace

WireLimits WireLimits::from_environment() {
  WireLimits limits;
#ifdef QUILLMAR_TEST_HOOKS
  limits.idle = std::chrono::milliseconds(env_number("QUILLMAR_TEST_WIRE_IDLE_MS", limits.idle.count()));
  limits.request = std::chrono::milliseconds(env_number("QUILLMAR_TEST_WIRE_REQUEST_MS", limits.request.count()));
  limits.max_connections = static_cast<int>(env_number("QUILLMAR_TEST_WIRE_MAX_CONNECTIONS", limits.max_connections));
#endif
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    limits.max_connections = static_cast<int>(
        std::min<rlim_t>(static_cast<rlim_t>(limits.max_connections), std::max<rlim_t>(16, files.rlim_cur / 2)));
  return limits;
}

// ---- the reception and the workers ------------------------------------------------------------------------

namespace {
// The request a worker is serving, for watch_client_gone().
struct Serving {
  WireServer::Hub* hub = nullptr;
  Connection* conn = nullptr;
};
thread_local Serving t_serving;
}  // namespace

class WireServer::Hub final : public httplib::TaskQueue {
 public:
  explicit Hub(WireServer& server) : server_(server), limits_(server.limits_) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(wake_);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    reception_ = std::thread([this] { receive_loop(); });
    for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work_loop(); });
  }
  ~Hub() override {
    shutdown();
    server_.hub_ = nullptr;
    ::close(epoll_);
    ::close(wake_);
  }

  // The library's accept loop hands each new connection to the server, which passes it on here at once.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    if (stopping_.exchange(true)) return;
    wake();
    reception_.join();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_closed_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void admit(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    ++open_;
    hand_to_reception(std::move(conn), true);
  }

  int open() const { return open_; }

  // See watch_client_gone(); `conn` is held by the calling worker. Only the client's close and failures are asked
  // for (hang-ups and errors always are): reading and writing stay with the worker, and one-shot keeps a closed
  // socket from being reported again and again.
  bool watch_gone(Connection& conn, std::function<void()> on_gone) {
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
  void unwatch_gone(Connection& conn) {
    std::lock_guard lock(gone_mutex_);
    if (!conn.gone_watch) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
    gone_watches_.erase(conn.gone_watch);
    conn.gone_watch = 0;
  }

 private:
  void hand_to_reception(std::unique_ptr<Connection> conn, bool fresh) {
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

  void wake() {
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }

  void close_now(Connection& conn) {
    ::close(conn.fd);
    conn.fd = -1;
    --open_;
  }

  // A connection is watched for what it waits on: the client's next bytes, or room for the rest of its answers.
  void watch(Connection& conn, int op = EPOLL_CTL_ADD) {
    epoll_event ev{};
    ev.events = conn.out.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    ev.data.u64 = static_cast<uint64_t>(conn.fd);
    ::epoll_ctl(epoll_, op, conn.fd, &ev);
  }

  void forget(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    if (it->second->parked) leave_parking(*it->second);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close_now(*it->second);
    waiting_.erase(it);
  }

  // Sends a last answer (if any), ends our side and drops what the client still sends for a while.
  void linger(Connection& conn, const std::string& answer) {
    if (conn.parked) {  // its socket was left unread while it waited for a place; the rest is now dropped
      conn.parked = false;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(conn.fd);
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev);
    }
    send_best_effort(conn.fd, answer);
    ::shutdown(conn.fd, SHUT_WR);
    conn.draining = true;
    conn.drain_until = Clock::now() + kLinger;
  }

  // Sleeps until a connection has something to read, one is handed over, the nearest of their deadlines passes,
  // or the client of a watched answer goes; with no connection waiting it sleeps until woken.
  void receive_loop() {
    std::vector<epoll_event> events(256);
    const auto wake_key = static_cast<uint64_t>(wake_);
    int timeout_ms = -1;
    while (!stopping_) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
      // The wake-up is taken before what was handed over: a hand-over after this read wakes the next wait.
      for (int i = 0; i < n; ++i)
        if (events[static_cast<size_t>(i)].data.u64 == wake_key) {
          uint64_t count;
          (void)::read(wake_, &count, sizeof count);
        }
      take_incoming();
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[static_cast<size_t>(i)].data.u64;
        if (key == wake_key) continue;
        if (key >= kFirstGoneWatch) {
          client_gone(key);
          continue;
        }
        int fd = static_cast<int>(key);
        if (auto it = waiting_.find(fd); it != waiting_.end()) {
          if (it->second->out.empty())
            on_readable(fd, *it->second, events[static_cast<size_t>(i)].events);
          else
            on_writable(fd, *it->second);
        }
      }
      auto now = Clock::now();
      std::optional<Clock::time_point> next = sweep(now);
      // Rounded up: a wait cut short of the deadline would only turn the loop once more for nothing.
      timeout_ms = next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()) : -1;
    }
    take_incoming();
    for (auto& [fd, conn] : waiting_) close_now(*conn);
    waiting_.clear();
  }

  // Tells a watch that its client went, unless it ended since epoll_wait() reported it. Run under the lock, so that
  // a worker ending the watch waits for the call rather than have it run into an answer that is over.
  void client_gone(uint64_t key) {
    std::lock_guard lock(gone_mutex_);
    auto it = gone_watches_.find(key);
    if (it == gone_watches_.end()) return;
    std::function<void()> on_gone = std::move(it->second);
    gone_watches_.erase(it);  // its descriptor stays in the set, disarmed, until the worker ends the watch
    if (on_gone) on_gone();
  }

  void take_incoming() {
    std::vector<std::pair<std::unique_ptr<Connection>, bool>> batch;
    {
      std::lock_guard lock(incoming_mutex_);
      batch.swap(incoming_);
    }
    for (auto& [conn, fresh] : batch) {
      if (fresh && !make_room()) {
        // Every place is held by a request being served; this one cannot wait for one.
        send_best_effort(conn->fd, plain_answer(503, "Service Unavailable", "Too many connections"));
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
    unpark();
  }

  // Hands a request whose body is all here to a worker; one whose body a worker must still read from the socket
  // waits for one of a few places, so that bodies sent slowly after a quick start cannot hold every worker.
  void ready(int fd, Connection& conn) {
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

  void leave_parking(Connection& conn) {
    conn.parked = false;
    std::erase_if(parked_, [&](const auto& entry) { return entry.second == &conn; });
  }

  void unpark() {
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

  // While more connections are open than allowed, closes one the reception holds: first one already answered for
  // the last time, then the one idle the longest, then the request that has taken longest to arrive.
  bool make_room() {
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
        send_best_effort(victim->first, plain_answer(503, "Service Unavailable", "Too many connections"));
      forget(victim->first);
    }
    return true;
  }

  // Sends what the client has room for of the answers a worker wrote; once all is sent, the connection waits for
  // its next request, or ends.
  void on_writable(int fd, Connection& conn) {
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

  void on_readable(int fd, Connection& conn, uint32_t events = 0) {
    if (conn.parked) {
      // Reset, or gone both ways: nobody is left to answer. Epoll would report it again at every wait.
      if (events & (EPOLLHUP | EPOLLERR)) {
        forget(fd);
        return;
      }
      // The client ended its side: what it sent may still be a whole request, or can now never be one. It is read
      // as any other, and parked again (not woken by this end again) if it still needs a place.
      leave_parking(conn);
      conn.client_ending = true;
    }
    take_available(conn);
    if (conn.draining) {
      if (conn.peer_done) forget(fd);
      return;
    }
    if (evaluate(conn) != Readiness::waiting) {
      ready(fd, conn);
    } else if (conn.peer_done) {
      forget(fd);  // ended before a whole request: nothing to answer
    }
  }

  // Takes what the socket holds, up to what the reception gathers of a request (all of it while draining).
  void take_available(Connection& conn) {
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

  // Whether the pending request is ready for a worker: its head and its whole body (complete), or its head and
  // the part of its body gathered here (partial).
  enum class Readiness { waiting, complete, partial };
  Readiness evaluate(Connection& conn) {
    if (conn.buffer.empty() || conn.draining) return Readiness::waiting;
    if (!conn.request_start) conn.request_start = Clock::now();
    if (conn.head_end == std::string::npos) {
      conn.head_end = find_head_end(conn.buffer, conn.searched);
      conn.searched = conn.buffer.size();
      if (conn.head_end == std::string::npos && conn.buffer.size() <= limits_.max_head)
        return conn.peer_done ? Readiness::complete : Readiness::waiting;
      conn.head = conn.head_end > limits_.max_head
                      ? RequestHead{.refusal = HeadRefusal{431, "Request Header Fields Too Large"}}
                      : read_head(std::string_view(conn.buffer).substr(0, conn.head_end));
      if (conn.head.refusal) {  // the library never sees it; what follows is never read
        linger(conn, refusal_answer(conn.head));
        return Readiness::waiting;
      }
      conn.head_end -= hide_lines(conn.buffer, conn.head);
      conn.searched = conn.head_end;
      // Only a request with a body to wait for needs to know whether it is answered from its head alone.
      if (conn.head.announces_body() || conn.head.expects_continue) {
        conn.from_head = server_.answers_from_head_ && server_.answers_from_head_(conn.head.request);
        // A client that asks before sending its body is told to go on here, so its body can be gathered like any
        // other, unless its request is refused from the head: then the refusal is its only answer.
        if (conn.head.expects_continue && !conn.from_head)
          send_best_effort(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n");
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

  void dispatch(int fd) {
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

  // When a waiting connection's time is up: the end of its lingering, of its idle time between requests, or of
  // the time its request has to arrive in (a request parked for a place among the body readers included).
  std::optional<Clock::time_point> deadline(const Connection& conn) const {
    if (conn.draining) return conn.drain_until;
    // A client taking its answers must keep the pace a body must arrive at.
    if (!conn.out.empty())
      return limits_.request_deadline(conn.out.behind_since().value_or(conn.waiting_since), conn.out.taken_behind());
    if (!conn.request_start) return conn.waiting_since + limits_.idle;
    size_t body = conn.head_end == std::string::npos ? 0 : conn.buffer.size() - conn.head_end;
    return limits_.request_deadline(*conn.request_start, body);
  }

  // Ends the connections whose time is up; returns the nearest deadline of those left.
  std::optional<Clock::time_point> sweep(Clock::time_point now) {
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
      linger(conn, plain_answer(408, "Request Timeout", "Request not received in time"));
      next = next ? std::min(*next, conn.drain_until) : conn.drain_until;
    }
    return next;
  }

  void work_loop() {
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
  void serve(std::unique_ptr<Connection> conn) {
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
  bool next_request_here(Connection& conn) {
    if (jobs_waiting_ > 0 || stopping_) return false;
    if (conn.buffer.empty() && !wait_for(conn.fd, POLLIN, kNextRequestWait)) return false;
    take_available(conn);
    return !conn.buffer.empty() && evaluate(conn) == Readiness::complete;
  }

  WireServer& server_;
  const WireLimits& limits_;
  int epoll_ = -1, wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::mutex incoming_mutex_;
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> incoming_;
  std::unordered_map<int, std::unique_ptr<Connection>> waiting_;  // the reception thread's own
  std::deque<std::pair<int, Connection*>> parked_;                 // the reception thread's own
  std::atomic<int> reading_bodies_{0};
  std::atomic<int> jobs_waiting_{0};
  std::mutex gone_mutex_;
  std::unordered_map<uint64_t, std::function<void()>> gone_watches_;  // those not yet called
  uint64_t next_gone_watch_ = kFirstGoneWatch;
  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<std::unique_ptr<Connection>> jobs_;
  bool jobs_closed_ = false;
  std::thread reception_;
  std::vector<std::thread> workers_;
};

// ---- the server -------------------------------------------------------------------------------------------

WireServer::WireServer() : limits_(WireLimits::from_environment()) {
  new_task_queue = [this] {
    auto* hub = new Hub(*this);
    hub_ = hub;
    return hub;
  };
}

WireServer::~WireServer() = default;

bool watch_client_gone(std::function<void()> on_gone) {
  return t_serving.hub && t_serving.hub->watch_gone(*t_serving.conn, std::move(on_gone));
}

void WireServer::set_answers_from_head(std::function<bool(const httplib::Request&)> predicate) {
  answers_from_head_ = std::move(predicate);
}

int WireServer::open_connections() const {
  Hub* hub = hub_.load();
  return hub ? hub->open() : 0;
}

bool WireServer::process_and_close_socket(socket_t sock) {
  if (Hub* hub = hub_.load()) {
    hub->admit(sock);
    return true;
  }
  ::close(sock);
  return false;
}

bool WireServer::serve_one(Connection& conn) {
  ConnectionStream stream(conn, limits_, payload_max_length_);
  conn.close_after_out = false;
  // An HTTP/1.0 client keeps its connection only when both sides say so, and the library's answer would not say
  // it: such a connection is closed after its answer, which then says "Connection: close".
  const bool last = conn.served + 1 >= keep_alive_max_count_ || conn.head.request.version == "HTTP/1.0";
  bool closed = false, ok = false;
  set_current_stream(&stream);
  try {
    ok = process_request(stream, last, closed,
                         [&](httplib::Request& req) { stream.set_range(setup_request(conn.head, req)); });
  } catch (...) {
    ok = false;
  }
  set_current_stream(nullptr);
  ++conn.served;
  stream.keep_leftover();
  // What the socket takes at once goes now; a worker never waits for the rest. A client gone, or one that fell
  // behind the floor pace, can be sent nothing more.
  if (conn.out.flush(conn.fd) == Outbox::Flush::failed || stream.write_failed()) {
    conn.out = {};
    conn.peer_done = true;
  }
  return ok && !closed && !last && stream.fault() == BodyFault::none && !conn.peer_done && is_running();
}

}  // namespace qm
