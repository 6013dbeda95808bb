// The reception and its workers (see wire_server.h): the worker leading the reception waits on every connection
// the server holds and gathers each request; the pool serves the requests that are in. Internal to the wire layer;
// its parts live in reception.cpp (a turn of the reception, deadlines, the cap on connections), request_reading.cpp
// (how much of a request has arrived, and its body's file) and handover.cpp (the lead, passing requests to workers
// and connections back).
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection_stream.h"
#include "wire_server.h"

namespace qm {

// After a refusal the rest of what the client sends is read and dropped for this long before the connection is
// closed: closing with unread bytes would reset the connection and could destroy the answer before it is read.
constexpr std::chrono::milliseconds kLinger{2000};
// How long a worker that has answered a request waits for the connection's next one before handing it back to
// the reception: a client asking one request after another sends it within this, also on a busy machine where it
// may wait a few milliseconds for a processor (a worker waits only while no request waits for one).
constexpr std::chrono::milliseconds kNextRequestWait{5};
// Keys of the reception's epoll set: a connection it holds, or its wake-up, is keyed by its descriptor; a watch for
// a client's going by a number of its own from here on, never used twice, so that an event of a watch that has
// ended meanwhile finds nothing, even if its descriptor now belongs to another connection.
constexpr uint64_t kFirstGoneWatch = uint64_t{1} << 32;

inline void send_best_effort(int fd, const std::string& bytes) {
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// What became of a write ahead of a request's answer.
enum class Ahead { none, written, failed };
// Whether the client of `conn`'s request reads interim answers: an HTTP/1.0 client reads no 1xx answer (RFC 9110:
// it would take one for its answer).
bool takes_interim_answers(const Connection& conn);
// The one writer of interim answers: "100 Continue" ahead of the answer to `conn`'s request, to a client that asked
// for it before sending its body, or to tell whether one that ended its side is gone (ended_its_side_only()); to a
// client that takes none, nothing.
Ahead send_interim_answer(const Connection& conn);

class Reception final : public httplib::TaskQueue {
 public:
  explicit Reception(WireServer& server);
  ~Reception() override;

  // The library's accept loop hands each new connection to the server, which passes it on here at once.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override;

  void admit(int fd);
  int open() const { return open_; }

  // See watch_client_gone(); `conn` is held by the calling worker.
  bool watch_gone(Connection& conn, std::function<void()> on_gone, std::function<void()> on_doubt);
  // Ends the watch of a connection a worker holds, if any.
  void unwatch_gone(Connection& conn);
  // The worker holding `conn` is about to write the first byte of its answer: from now on the reception writes
  // nothing ahead of it.
  void answer_begins(Connection& conn);

 private:
  // ---- reception.cpp: the loop, what each connection waits on, deadlines, the cap on connections
  static std::unique_ptr<Connection> connection_for(int fd);
  void hand_to_reception(std::unique_ptr<Connection> conn, bool fresh);
  void wake();
  void close_now(Connection& conn);
  void watch(Connection& conn, int op = EPOLL_CTL_ADD);
  void forget(int fd);
  void linger(Connection& conn, const std::string& answer);
  void receive_turn(bool sleep);
  void client_gone(uint64_t key, uint32_t events);
  void take_incoming();
  bool make_room();
  void on_writable(int fd, Connection& conn);
  void on_readable(int fd, Connection& conn);
  std::optional<Clock::time_point> deadline(const Connection& conn) const;
  std::optional<Clock::time_point> sweep(Clock::time_point now);

  // ---- request_reading.cpp: how much of the pending request has arrived
  // Whether the pending request is ready for a worker (its head and its whole body are in, or what is in is to
  // be refused), or could not be kept (its body file could not be written).
  enum class Readiness { waiting, complete, failed };
  void take_available(Connection& conn);
  Readiness evaluate(Connection& conn);
  int spill(Connection& conn, size_t part);

  // ---- handover.cpp: requests to workers, connections back to the reception
  void hand_over(int fd, Connection& conn, Readiness readiness);
  void dispatch(int fd);
  struct Idle;
  bool offer_to_idle_worker(int fd);
  Idle* take_idle();
  void work_loop(Idle& me);
  void serve_accepted(int fd);
  // `one_only`: the connection goes back to the reception after this request (the stand-in waits for no next one).
  void serve(std::unique_ptr<Connection> conn, bool one_only = false);
  void stand_in_loop();
  bool stand_in_serves(const Connection& conn) const;
  Readiness first_request_here(Connection& conn);
  bool next_request_here(Connection& conn);

  WireServer& server_;
  const WireLimits& limits_;
  int epoll_ = -1, wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::mutex incoming_mutex_;
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> incoming_;
  std::unordered_map<int, std::unique_ptr<Connection>> waiting_;  // the leader's own
  std::atomic<int> jobs_waiting_{0};
  // A watch for a client's going, while a worker serves its request.
  struct GoneWatch {
    Connection* conn;
    std::function<void()> on_gone;
    std::function<void()> on_doubt;
  };
  bool ended_its_side_only(uint64_t key, GoneWatch& watch);
  std::mutex gone_mutex_;
  std::unordered_map<uint64_t, GoneWatch> gone_watches_;  // those not yet called
  uint64_t next_gone_watch_ = kFirstGoneWatch;
  // A worker waiting for work is woken by name, the one that waited last first: its stack and caches are warm, the
  // others stay asleep, and no other worker is woken for nothing.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
    int accepted = -1;  // a new connection for this worker alone
  };
  std::mutex jobs_mutex_;
  std::deque<std::unique_ptr<Connection>> jobs_;
  bool jobs_closed_ = false;
  bool leading_ = false;       // a worker, or the stand-in, leads the reception (under jobs_mutex_)
  // The stand-in leads the reception while no worker can: every one is serving a request (which may wait for
  // long, for a lock, a recognition, a stream's news). It hands the requests it finds to workers as they come
  // free, answers those that wait for nothing itself, and gives the lead back once a worker is idle.
  std::condition_variable stand_in_cv_;  // under jobs_mutex_
  bool stand_in_leads_ = false;          // under jobs_mutex_
  bool standing_in_ = false;             // the stand-in's own: it leads now
  std::vector<Idle*> idle_;    // the workers waiting for work, the latest last (under jobs_mutex_)
  std::vector<std::unique_ptr<Idle>> idlers_;  // one for each worker, for the reception's life
  // The leader's own
  std::vector<epoll_event> events_ = std::vector<epoll_event>(256);
  int timeout_ms_ = -1;
  std::vector<std::thread> workers_;
  std::thread stand_in_;
};

}  // namespace qm
