#include "wire_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "reception.h"

namespace qm {

namespace {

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

// ---- the server -------------------------------------------------------------------------------------------

WireServer::WireServer() : limits_(WireLimits::from_environment()) {
  // On the listening socket, whose connections take it over as they are accepted (Linux): no call per connection.
  set_tcp_nodelay(true);
  new_task_queue = [this] {
    auto* reception = new Reception(*this);
    reception_ = reception;
    return reception;
  };
}

WireServer::~WireServer() = default;

void WireServer::set_answers_from_head(std::function<bool(const httplib::Request&)> predicate) {
  answers_from_head_ = std::move(predicate);
}

void WireServer::set_answered_at_reception(std::function<bool(const httplib::Request&)> predicate) {
  answered_at_reception_ = std::move(predicate);
}

void WireServer::set_body_limit(std::function<size_t(const httplib::Request&)> limit) {
  body_limit_ = std::move(limit);
}

void WireServer::set_spill_folder(std::filesystem::path folder) { spill_folder_ = std::move(folder); }

int WireServer::open_connections() const {
  Reception* reception = reception_.load();
  return reception ? reception->open() : 0;
}

bool WireServer::process_and_close_socket(socket_t sock) {
  if (Reception* reception = reception_.load()) {
    reception->admit(sock);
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
  // Where the next request begins is the framing's call alone, never what the library or a handler read.
  const bool next_known = stream.end_request();
  // What the socket takes at once goes now; a worker never waits for the rest. A client gone, or one that fell
  // behind the floor pace, can be sent nothing more.
  bool gone = false;
  if (conn.out.flush(conn.fd) == Outbox::Flush::failed || stream.write_failed()) {
    conn.out = {};
    conn.peer_done = true;
    gone = true;
  }
  // A client that only ended its side is still owed the answers to what it sent before its end: the requests it
  // pipelined are served, and the connection ends once no whole one is left.
  return ok && !closed && !last && next_known && stream.fault() == BodyFault::none && !gone && is_running();
}

}  // namespace qm
