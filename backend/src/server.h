// The server context every route module receives, plus the wire helpers they share: JSON answers, {"detail"}
// errors, body parsing with 422s, multipart access, server-sent events and exact path-parameter patterns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "models_folder.h"
#include "route_table.h"

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kServerVersion = QUILLMAR_VERSION;
constexpr int kDefaultPort = 17493;

struct ServerConfig {
  fs::path data_dir;
  fs::path models_dir;           // QUILLMAR_MODELS_DIR, else <data_dir>/models
  std::string host = "127.0.0.1";
  int port = kDefaultPort;       // 0 picks a free port (tests)
  long parent_pid = 0;           // 0: no watchdog
};

// Thrown by handlers (and the helpers below); the server turns it into {"detail": ...} with the status.
struct HttpError : std::runtime_error {
  int status;
  json detail;
  HttpError(int status_code, const std::string& message)
      : std::runtime_error(message), status(status_code), detail(message) {}
  HttpError(int status_code, const char* message) : HttpError(status_code, std::string(message)) {}
  HttpError(int status_code, json detail_value)
      : std::runtime_error(detail_value.dump()), status(status_code), detail(std::move(detail_value)) {}
};

[[noreturn]] inline void fail(int status, const std::string& detail) { throw HttpError(status, detail); }
[[noreturn]] inline void not_found(const std::string& what) { throw HttpError(404, what + " not found"); }

// Fan-out of named events to every open subscription (e.g. the speak stream). Publishing never blocks on a
// slow reader: each subscription queues its frames and drops the oldest beyond a bound.
class EventBus {
 public:
  struct Event {
    std::string name;
    json data;
  };
  class Subscription {
   public:
    // Waits up to `timeout` for events; returns those queued (possibly none).
    std::vector<Event> wait(std::chrono::milliseconds timeout);

   private:
    friend class EventBus;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);
  void publish(const std::string& name, const json& data);
  size_t subscriber_count();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

class GenerationService;

struct ServerContext {
  explicit ServerContext(ServerConfig cfg);
  ~ServerContext();

  ServerConfig config;
  fs::path data_dir;
  // QUILLMAR_MODELS_DIR, else <data_dir>/models, until a folder move switches it; shared with the model store.
  std::shared_ptr<ModelsFolder> models_folder;
  fs::path models_dir() const { return models_folder->get(); }
  httplib::Server http;
  // Routes are registered here, never on `http` directly, so that /docs lists every one of them.
  RouteTable routes{http};
  Database db;
  EventBus speak_events;
  // Background speech generation (generation_service.h); set up by the generation routes.
  std::shared_ptr<GenerationService> generations;

  // Set once shutdown begins; long-running streams and workers check it.
  std::atomic<bool> stopping{false};
  std::atomic<bool> watchdog_disabled{false};
  std::atomic<int> bound_port{0};
  // Event streams open right now (capped, see serve_sse).
  std::atomic<int> open_streams{0};
  // Set after a large request or answer; the server then returns freed memory to the system.
  std::atomic<bool> trim_pending{false};

  // Hooks run (in reverse order of registration) when the server stops, e.g. to cancel workers.
  void on_shutdown(std::function<void()> hook);
  // Asks the server to stop after the current answers are written. Safe from any thread, idempotent.
  void request_shutdown();

  fs::path path(const std::string& sub) const { return data_dir / sub; }

  // internal
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> shutdown_hooks;
};

// ---- answers ---------------------------------------------------------------------------------------------
void send_json(httplib::Response& res, const json& body, int status = 200);
void send_error(httplib::Response& res, int status, const json& detail);
void send_file(httplib::Response& res, const fs::path& file, const std::string& content_type,
               const std::string& download_name = "");

// ---- request bodies --------------------------------------------------------------------------------------
// Parses the body as a JSON object; 422 with a clear detail when it is malformed or not an object.
json parse_json_body(const httplib::Request& req);
// Like parse_json_body but an empty body yields {}.
json parse_json_body_or_empty(const httplib::Request& req);

// Field access with 422 on a missing or wrong-typed field. `opt_*` accept absence and null.
std::string require_string(const json& body, const std::string& field);
std::optional<std::string> opt_string(const json& body, const std::string& field);
long long require_int(const json& body, const std::string& field);
std::optional<long long> opt_int(const json& body, const std::string& field);
double require_number(const json& body, const std::string& field);
std::optional<double> opt_number(const json& body, const std::string& field);
std::optional<bool> opt_bool(const json& body, const std::string& field);
// 422 unless the value lies within [lo, hi].
void require_range(const std::string& field, double value, double lo, double hi);

// ---- multipart -------------------------------------------------------------------------------------------
// The uploaded file field, or 422 when the form lacks it.
const httplib::MultipartFormData& require_file(const httplib::Request& req, const std::string& field);
std::optional<std::string> form_value(const httplib::Request& req, const std::string& field);

// ---- query parameters ------------------------------------------------------------------------------------
std::optional<std::string> query_param(const httplib::Request& req, const std::string& name);
std::optional<long long> query_int(const httplib::Request& req, const std::string& name);  // 422 if not a number

// ---- paths -----------------------------------------------------------------------------------------------
// One path segment as a capture group: ids match a whole segment, never a prefix.
inline constexpr const char* kSeg = "([^/]+)";
// Builds a route pattern from literal pieces and kSeg, e.g. route("/profiles/", kSeg, "/samples").
template <typename... Parts>
std::string route(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}
// The i-th captured path parameter (1-based, as in regex groups).
std::string path_param(const httplib::Request& req, size_t index = 1);

// ---- server-sent events ----------------------------------------------------------------------------------
std::string sse_data(const json& data);                              // unnamed event
std::string sse_event(const std::string& name, const json& data);    // "event: name" + data
std::string sse_comment(const std::string& text);                    // ": text"

// Produces the next frames of a stream. Called repeatedly; should block at most `max_wait` waiting for
// something to send, append frames to `out`, and return false once the stream is finished (after `out`
// has been written).
using SseProducer = std::function<bool(std::string& out, std::chrono::milliseconds max_wait)>;

// Streams server-sent events; writes ": ping" whenever nothing was sent for `heartbeat`. Ends when the producer
// finishes, the client goes away or the server stops. `on_close` runs once when the stream ends.
void serve_sse(ServerContext& ctx, httplib::Response& res, SseProducer producer,
               std::chrono::milliseconds heartbeat = std::chrono::seconds(15),
               std::function<void()> on_close = nullptr);

// ---- misc ------------------------------------------------------------------------------------------------
std::string new_id();                       // random UUID v4 text
std::string now_iso();                      // e.g. "2026-01-31T09:15:02.123456Z" (UTC)
void write_file_atomic(const fs::path& file, const std::string& bytes);
std::string read_file(const fs::path& file);  // throws std::runtime_error when unreadable
// Stops the process-wide SIGPIPE that a vanished client would otherwise raise.
void ignore_sigpipe();

// Builds the server (routes, wire rules, storage) and serves until shutdown. Prints the ready line once
// listening. Returns the process exit code.
int run_server(const ServerConfig& config);

}  // namespace qm
