// The HTTP server's connection handling. The HTTP library gives each connection a worker thread for its whole
// life, so a few dozen clients that send slowly, or not at all, would hold every worker. Here a reception waits on
// all connections at once and hands a request to a worker only once its head and its whole body are in (as a
// reverse proxy does): a small body in memory, a larger one in a file as it arrives, so a slow upload holds a
// connection and a file, never a worker. Between requests a connection goes back to the reception, unless its next
// request is there whole by the time the worker has answered (a client asking one request after another). The
// reception is led by one of the workers at a time, which serves the request its turn found itself; while every
// worker is held (a write waiting out another process's lock, a recognition, a stream), a thread of its own leads
// it, which passes requests on as workers come free and answers those that wait for nothing (/health) itself, so
// that no kind of wait, however many requests it holds, keeps the server from reading and answering. Each request
// has a time to arrive in, the number of open connections is capped, and a body without a length is stopped at the
// limit its route sets. What a client does not take of an answer at once, the reception sends as it takes it
// (outbox.h), so a slow reader holds no worker, and a reader that falls behind is held to the pace a body must
// arrive at. While a worker writes a long answer (an event stream), the reception also watches for its client's
// going.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <httplib.h>

#include "http_edge.h"

namespace qm {

struct Connection;
class HeldFile;
class Reception;

struct WireLimits {
  // A connection that sends nothing of a next request for this long is closed (as the library's keep-alive).
  std::chrono::milliseconds idle{5000};
  // From its first byte, a request's head must arrive within this (else 408 and close); each byte of body that
  // arrives then gives the request 1 / `min_body_rate` s more, so a body still coming at a steady pace is never
  // cut, while one that trickles is. What a request has earned counts only while its bytes keep coming: one that
  // sends nothing for this long is out of time, however much it sent before. A client behind on its answers is
  // held to the pace: from when it fell behind, this long and 1 / `min_body_rate` s per byte it takes (else its
  // connection is closed).
  std::chrono::milliseconds request{10000};
  size_t min_body_rate = size_t{16} << 10;  // bytes per second

  // When `body_bytes` taken since `start` at the floor pace run out.
  std::chrono::steady_clock::time_point request_deadline(std::chrono::steady_clock::time_point start,
                                                         uint64_t body_bytes) const {
    return start + request + std::chrono::milliseconds(body_bytes * 1000 / std::max<size_t>(1, min_body_rate));
  }
  // When the request that started at `start`, whose latest bytes came at `last`, and that has carried `body_bytes`
  // of body so far runs out of time.
  std::chrono::steady_clock::time_point arrival_deadline(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::time_point last,
                                                         uint64_t body_bytes) const {
    return std::min(request_deadline(start, body_bytes), std::max(start, last) + request);
  }
  // Body bytes the reception holds in memory for a request; a larger body goes to a file as it arrives. Either
  // way a worker takes the request once its body is in.
  size_t gathered_body = size_t{256} << 10;
  // Heads larger than this go to the library as they are, which refuses them.
  size_t max_head = size_t{64} << 10;
  // Open connections at most; a new one beyond it closes one the reception holds (the longest idle first). Lowered
  // to fit within half of the process's open-files limit (which the server raises to its hard limit at start).
  int max_connections = 2048;
  int workers = kWorkerThreads;

  // The defaults; a build with test hooks reads QUILLMAR_TEST_WIRE_{IDLE_MS,REQUEST_MS,MAX_CONNECTIONS} so tests
  // need not wait seconds.
  static WireLimits from_environment();
};

// What stopped the body of the request a worker is reading, for the answer the error handler writes.
enum class BodyFault { none, too_large, timed_out, malformed };

// For the request being read on this thread: a body without Content-Length may carry at most `bytes` of data.
// Called before the body is read (from the pre-routing hook); without a call, the library's payload limit applies.
void limit_unframed_body(size_t bytes);
// Why reading the body of the request on this thread failed, if it was this layer's bounds.
BodyFault current_body_fault();
size_t current_body_limit();
// For an answer that learns of its client's going only at its next write (an event stream waiting for news, work
// whose answer comes at its end): runs `on_gone` once, on the reception thread, when the client of the request
// being served on this thread is gone: its connection was reset or failed, or a write to it failed. A client that
// only ended its side of the connection (shutdown(SHUT_WR) once its request was sent) is not gone: it still reads
// its answer. Which of the two a client that sent its end is, a write tells: while nothing of the answer is written,
// the reception writes an interim answer (to an HTTP/1.0 client, which reads none, the start of the answer's status
// line); once the answer is being written it calls `on_doubt`, if given, which should make the answer write soon
// (an event stream's ping). The watch lasts until the request has been served, its answer released included, and
// ends before the connection goes back to the reception or is closed; from then on neither is running nor will
// run. They may run after the answer is released, so they must touch only what they own, and be short, as they
// hold up the reception. False, and no call, when there is nothing to watch (no request of this server served on
// this thread, or one watched already).
bool watch_client_gone(std::function<void()> on_gone, std::function<void()> on_doubt = {});

// For the content provider of the answer being written on this thread: writes `length` bytes of `file` from
// `offset` (of `body`) to the sink. On a connection of this server they are not read here: the connection sends
// them from the file (the memory) as its client takes them, after the worker is done with the answer. Elsewhere
// they are read and written a piece at a time.
bool write_file_part(httplib::DataSink& sink, const std::shared_ptr<const HeldFile>& file, uint64_t offset,
                     uint64_t length);
bool write_body_part(httplib::DataSink& sink, const std::shared_ptr<const std::string>& body, size_t offset,
                     size_t length);
// For an answer that keeps writing and sleeps in between (an event stream): waits until its client has taken what
// was written so far, for as long as it keeps the floor pace; false when it did not, or it is gone (the answer
// must end). Without it, what the client was behind on would wait for the next write.
bool flush_answer();
// Reads the body of the request being served on this thread as the reception framed it (by its length, chunked,
// or to the end of the stream), handing its data to `receiver` piece by piece, within the connection's bounds; false
// when it could not be read whole or `receiver` refused a piece. For routes that read their body as it streams: the
// library's own reader would also parse a form it is told of, whole into memory.
bool read_request_body(const std::function<bool(const char*, size_t)>& receiver);
// The one byte range the request being served on this thread asks for, if any. The library is not shown ranges
// (see setup_request()), so an answer that honours one cuts it itself.
std::optional<httplib::Range> requested_range();

// Lets an answer held in memory whole go out from there as its client takes it, rather than be copied for a client
// that is behind. For the post-routing hook (the library writes the answer's head after it).
void send_body_in_place(const httplib::Request& req, httplib::Response& res);
// Gives `res` a body whose length is known only at its end (an event stream): chunked to an HTTP/1.1 client; to an
// HTTP/1.0 client, which reads no chunked coding (RFC 9112), one that runs to the end of the connection (which an
// HTTP/1.0 request's answer always ends).
void set_unsized_content_provider(const httplib::Request& req, httplib::Response& res, const std::string& type,
                                  httplib::ContentProviderWithoutLength provider,
                                  httplib::ContentProviderResourceReleaser releaser);

class WireServer : public httplib::Server {
 public:
  WireServer();
  ~WireServer() override;

  // Requests for which this is true are answered from their head alone (refusals, OPTIONS): a worker takes them as
  // soon as the head is in, without waiting for a body the client may hold back until it sees the answer.
  void set_answers_from_head(std::function<bool(const httplib::Request&)> predicate);
  // Requests for which this is true never wait for anything (/health, refusals, OPTIONS): while every worker is
  // held, the reception answers them itself rather than leave them for the first worker to come free.
  void set_answered_at_reception(std::function<bool(const httplib::Request&)> predicate);
  // What the route of a request takes of a body; the reception gathers no more of one (the library's payload limit
  // without it).
  void set_body_limit(std::function<size_t(const httplib::Request&)> limit);
  // Where bodies larger than what the reception holds in memory are kept while they arrive (as unnamed files).
  void set_spill_folder(std::filesystem::path folder);

  // Connections open now (held by the reception or a worker).
  int open_connections() const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serve_one(Connection& conn);

  friend class Reception;
  WireLimits limits_;
  std::function<bool(const httplib::Request&)> answers_from_head_;
  std::function<bool(const httplib::Request&)> answered_at_reception_;
  std::function<size_t(const httplib::Request&)> body_limit_;
  std::filesystem::path spill_folder_ = std::filesystem::temp_directory_path();
  std::atomic<Reception*> reception_{nullptr};
};

}  // namespace qm
