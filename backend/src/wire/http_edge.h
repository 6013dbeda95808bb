// The server's edge: who may ask (origin, host), how requests are framed and typed, and how many long-lived event
// streams may hold workers. Refusals are decided from the request line and headers alone, before any body is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "request_head.h"

namespace qm {

struct Refusal {
  int status;
  std::string detail;
};

struct EdgeRules {
  // Loopback binds answer only loopback Host names (a DNS-rebinding page names its own host); a server the user
  // opened to the network answers any Host.
  bool check_host = true;
};

// The page origins the browser-facing rules allow: the app's own and loopback development servers.
bool allowed_origin(const std::string& origin);
// 127.0.0.1, localhost or [::1], with or without a port. The port is not compared: a local proxy in front of the
// server passes on the Host it was asked for, and a page elsewhere cannot send a loopback name for its own host.
bool loopback_host(const std::string& host_header);
// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(const std::string& content_type);
// Whether the request announces a body (a non-zero Content-Length or a transfer coding).
bool announces_body(const httplib::Request& req);

// The first rule the request breaks, checked before the library reads any body.
std::optional<Refusal> check_edge(const EdgeRules& rules, const httplib::Request& req);
// Whether the request's body is an upload (a form) to a route that takes one; every other body is held whole to be
// read, and may be no larger than a JSON body.
bool is_upload(const httplib::Request& req, bool route_takes_uploads);
// A body its route does not read, refused before any of it is read: a form to a route that takes no upload (it would
// be read as something it is not), or a body announced larger than its route takes (see is_upload).
std::optional<Refusal> check_route_body(const httplib::Request& req, bool route_takes_uploads);

// Answers {"detail": ...} with `status` and ends the connection after writing it: the refused request's body, if
// any, is never read, so its bytes must not be taken for a next request on the same connection.
void refuse_and_close(httplib::Response& res, int status, const std::string& detail);
// A whole answer written by the reception itself, for a request the library never reads (a head refused as it was
// read, a request not received in time, a body that could not be kept, a connection beyond the cap):
// {"detail": ...} with `status`, closing the connection. A page of the app (`origin`, when allowed) may read why.
std::string whole_answer(int status, const std::string& detail, const std::string& origin = "");

// Long-lived event streams each hold a worker for their lifetime; beyond this many, new ones are refused so that
// ordinary requests always find a free worker.
constexpr int kMaxEventStreams = 32;
constexpr int kWorkerThreads = 64;
// The largest body any route takes (an upload); JSON bodies have their own, smaller limit (json_limits.h).
constexpr size_t kMaxUploadBytes = size_t{1} << 30;
std::string upload_too_large_text();
// The other calls that may hold a worker for long: agents' speak calls waiting for their speech (generations run
// one at a time, so more waiting calls gain nothing), and transcriptions running or queued for a place. Beyond
// these they are refused as busy.
constexpr int kMaxWaitingSpeakCalls = 8;
constexpr int kRunningRecognitions = 2;
constexpr int kQueuedRecognitions = 6;
// Workers no request may hold for long: while every other one streams or waits, these still lead the reception
// (which reads every new connection and request, and tells a waiting request that its client left) and answer
// /health, which the shell's supervisor polls, and the screens.
constexpr int kWorkersKeptFree = 16;
// The kinds' own caps fit in what may be held together: only takes waiting beyond the queue make the others find
// it full.
static_assert(kWorkerThreads - kWorkersKeptFree >=
              kMaxEventStreams + kMaxWaitingSpeakCalls + kRunningRecognitions + kQueuedRecognitions);
// What a request is told when it would wait and finds every place it could wait in held (the bound below, or its
// kind's own cap), and how long to wait before asking again: one sentence and one value for every kind, made here.
// Told by its status, 503, never by the header alone.
std::string held_workers_busy_text();
constexpr const char* kHeldWorkersRetryAfterSeconds = "2";
// That refusal (503, Retry-After, the sentence) for a route that answers it itself (an event stream), closing the
// connection; handlers that throw use held_workers_busy() (http_wire.h).
void refuse_busy(httplib::Response& res);

// Allocator arenas shared by the workers, and the request plus answer size after which freed memory is returned
// (also the size from which blocks are mapped on their own).
// Fewer arenas keep less memory resident after a busy minute, but workers then queue for the allocator's locks:
// with 2, eight clients reading side by side got half the rate of one.
constexpr int kMallocArenas = 16;
constexpr size_t kLargeExchangeBytes = size_t{256} << 10;

// One held place; released when the last copy goes.
using StreamSlot = std::shared_ptr<void>;

// The one bound on workers held for long by what a request waits for or streams: an event stream for its life, an
// agent's speak call waiting for its speech, a transcription waiting for a place among the recognitions and then
// running in it (dictated takes beyond the queue included). Every such holder takes its place here before it
// waits, whatever its kind, and together they never hold more than all workers but kWorkersKeptFree, however many
// clients ask at once. A kind may have a cap of its own besides (so that one kind cannot take every place from the
// others); the caps of kinds are not what keeps workers free, this is.
class HeldWorkers {
 public:
  explicit HeldWorkers(int limit = kWorkerThreads - kWorkersKeptFree) : limit_(limit) {}
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  // A place, counted in `kind` too (at most `kind_limit` of it); null when either is full.
  StreamSlot try_hold(std::atomic<int>& kind, int kind_limit);
  // A place counted here alone, for a holder that keeps its own count (the recognition queue); false when full.
  bool try_take();
  void give_back();
  int held() const { return held_; }

 private:
  std::atomic<int> held_{0};
  const int limit_;
};

}  // namespace qm
