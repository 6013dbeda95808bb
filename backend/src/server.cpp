/*
 * Holds the plumbing that every route module shares: the event bus, setup of the server context,
 * helpers for JSON and error answers, request parsing that turns bad input into 422 HttpErrors,
 * server-sent event streaming, and small utilities for ids, timestamps and files. Handlers throw
 * HttpError through fail or bad_field, and the exception handler installed by install_wire_rules
 * turns it into a {"detail"} answer. run_server builds the context, sweeps leftover files,
 * installs the wire rules and registers routes, then binds and listens. While it listens, a
 * watcher thread turns signals and stop requests into http.stop and returns freed memory to the
 * system. After listening ends, the shutdown hooks run from the most recently registered to the
 * first.
 */
#include "server.h"

#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "http_edge.h"
#include "routes.h"
#include "storage_sweep.h"

namespace qm {

// ---- event bus -------------------------------------------------------------------------------------------

namespace {
// Each subscription holds at most this many events. Once a reader falls this far behind, publish
// drops its oldest events, so a stalled stream loses history instead of growing memory.
constexpr size_t kMaxQueuedEvents = 256;
}

std::vector<EventBus::Event> EventBus::Subscription::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups. On timeout, whatever is queued (possibly
  // nothing) is returned.
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
  // Moves out every queued event and clears the queue, so each event reaches the caller once. For
  // example, three publishes between two calls come back as one vector of three, in publish order.
  std::vector<Event> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::shared_ptr<EventBus::Subscription> EventBus::subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subs_.push_back(sub);
  return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mutex_);
  // Removes by pointer identity, and an unknown or already removed subscription leaves the list
  // unchanged. A publish that already copied the list may still push into this subscription, which
  // its shared_ptr keeps alive.
  std::erase(subs_, sub);
}

void EventBus::publish(const std::string& name, const json& data) {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mutex_);
    // The list is copied so the bus lock is not held while each subscription's own lock is taken.
    // Subscribe and unsubscribe therefore never wait on a busy reader.
    subs = subs_;
  }
  for (auto& sub : subs) {
    {
      std::lock_guard lock(sub->mutex_);
      // With the bound of 256, a queue holding 256 events gets the 257th appended, and the loop
      // then pops the oldest. That leaves 256 events, with the newest last.
      sub->queue_.push_back({name, data});
      while (sub->queue_.size() > kMaxQueuedEvents) sub->queue_.pop_front();
    }
    // The notify comes after the subscription lock is released, so the woken reader can take the
    // lock at once.
    sub->cv_.notify_all();
  }
}

size_t EventBus::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

// ---- context ---------------------------------------------------------------------------------------------

ServerContext::ServerContext(ServerConfig cfg) : config(std::move(cfg)) {
  data_dir = config.data_dir;
  // An explicit models directory from the config wins; otherwise the folder sits under the data
  // directory.
  models_folder = std::make_shared<ModelsFolder>(config.models_dir.empty() ? data_dir / "models" : config.models_dir);
  fs::create_directories(data_dir);
  for (const char* sub : {"profiles", "generations", "captures", "cache"}) fs::create_directories(data_dir / sub);
  db.open(data_dir / "quillmar.db");
}

ServerContext::~ServerContext() = default;

void ServerContext::on_shutdown(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  shutdown_hooks.push_back(std::move(hook));
}

void ServerContext::request_shutdown() {
  // exchange returns the old value, so only the first caller stops the server and later calls
  // return at once. The watcher thread in run_server also calls http.stop while stopping is set,
  // which covers a request made before listening began.
  if (stopping.exchange(true)) return;
  http.stop();
}

// ---- answers ---------------------------------------------------------------------------------------------

void send_json(httplib::Response& res, const json& body, int status) {
  res.status = status;
  // The output is compact. The replace handler substitutes invalid UTF-8 in strings instead of
  // letting dump throw, so a bad byte in stored text cannot turn an answer into a 500.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const json& detail) {
  send_json(res, json{{"detail", detail}}, status);
}

void send_file(httplib::Response& res, const fs::path& file, const std::string& content_type,
               const std::string& download_name) {
  std::string bytes;
  try {
    // Any read failure, a missing file included, becomes a 404 through fail.
    bytes = read_file(file);
  } catch (const std::exception&) {
    fail(404, "File not found");
  }
  // The status stays unset so that the server answers 206 for a Range request (audio elements seek that way).
  res.set_content(std::move(bytes), content_type);
  if (!download_name.empty()) {
    std::string safe;
    // A quote, backslash, CR or LF would end the quoted filename or the header line, so each
    // becomes '_'. A name like my"take.wav is sent as my_take.wav.
    for (char c : download_name) safe += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
    res.set_header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  }
}

// ---- request bodies --------------------------------------------------------------------------------------

namespace {

// Names the JSON type for 422 messages. The default branch covers integer, unsigned and float
// values, and any other remaining kind, as "a number".
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

[[noreturn]] void bad_field(const std::string& field, const std::string& problem) {
  throw HttpError(422, "Field '" + field + "' " + problem);
}

const json* field_of(const json& body, const std::string& field) {
  auto it = body.find(field);
  // JSON null counts as absent. The opt_* helpers therefore yield nullopt for it, and the
  // require_* helpers report "is required" rather than a type error.
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

json parse_json_body(const httplib::Request& req) {
  // The library parses an upload's parts into `files` and leaves `body` empty.
  if ((!req.body.empty() || req.is_multipart_form_data()) &&
      media_type(req.get_header_value("Content-Type")) != "application/json")
    fail(415, "Content type must be application/json");
  // With exceptions off, bad input parses to a discarded value, which the next line turns into a
  // 422. An empty body also lands here and is reported as invalid JSON.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) fail(422, "Request body is not valid JSON");
  if (!body.is_object()) fail(422, "Request body must be a JSON object");
  return body;
}

json parse_json_body_or_empty(const httplib::Request& req) {
  // A body that is empty or only whitespace counts as absent and gives {}, where parse_json_body
  // would answer 422.
  auto first = req.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return json::object();
  return parse_json_body(req);
}

std::string require_string(const json& body, const std::string& field) {
  auto v = opt_string(body, field);
  if (!v) bad_field(field, "is required");
  return *v;
}

std::optional<std::string> opt_string(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad_field(field, "must be a string, not " + type_name(*v));
  return v->get<std::string>();
}

long long require_int(const json& body, const std::string& field) {
  auto v = opt_int(body, field);
  if (!v) bad_field(field, "is required");
  return *v;
}

std::optional<long long> opt_int(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  // The nlohmann parser stores non-negative integers as unsigned, so most valid values take this
  // branch. A value such as 9223372036854775808 is rejected here with "is out of range".
  if (v->is_number_unsigned()) {
    // Beyond the signed range the value would wrap to a negative number.
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      bad_field(field, "is out of range");
    return static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  // A float with no fractional part is accepted: 3.0 gives 3, while 3.5 falls through to the 422.
  // The 9e15 bound stays below 2^53, where every whole double is exact, so the cast loses nothing.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::floor(d) == d && std::abs(d) < 9e15) return static_cast<long long>(d);
  }
  bad_field(field, "must be an integer, not " + type_name(*v));
}

double require_number(const json& body, const std::string& field) {
  auto v = opt_number(body, field);
  if (!v) bad_field(field, "is required");
  return *v;
}

std::optional<double> opt_number(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  // Integer values pass this check too and are converted to double.
  if (!v->is_number()) bad_field(field, "must be a number, not " + type_name(*v));
  return v->get<double>();
}

std::optional<bool> opt_bool(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) bad_field(field, "must be a boolean, not " + type_name(*v));
  return v->get<bool>();
}

void require_range(const std::string& field, double value, double lo, double hi) {
  // The check is written as a negated conjunction so that NaN, which fails every comparison, is
  // rejected. For example, 1.5 with lo 0 and hi 1 gives "Field 'x' must be between 0 and 1".
  if (!(value >= lo && value <= hi)) {
    std::ostringstream os;
    os << "must be between " << lo << " and " << hi;
    bad_field(field, os.str());
  }
}

// ---- multipart / query / paths ---------------------------------------------------------------------------

const httplib::MultipartFormData& require_file(const httplib::Request& req, const std::string& field) {
  auto it = req.files.find(field);
  if (it == req.files.end()) fail(422, "Form field '" + field + "' is required");
  return it->second;
}

std::optional<std::string> form_value(const httplib::Request& req, const std::string& field) {
  // The library puts every multipart part into files, plain text fields included, so a text
  // field's value is read from its part's content.
  auto it = req.files.find(field);
  if (it == req.files.end()) return std::nullopt;
  return it->second.content;
}

std::optional<std::string> query_param(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

std::optional<long long> query_int(const httplib::Request& req, const std::string& name) {
  auto v = query_param(req, name);
  if (!v) return std::nullopt;
  try {
    size_t used = 0;
    // stoll skips leading whitespace and throws when there are no digits or the value overflows.
    // used counts consumed characters, so "12abc" (2 of 5 used) is rejected while "42" passes.
    // Every rejection, thrown or not, reaches the single 422 below.
    long long n = std::stoll(*v, &used);
    if (used == v->size()) return n;
  } catch (const std::exception&) {
  }
  fail(422, "Query parameter '" + name + "' must be an integer");
}

std::string path_param(const httplib::Request& req, size_t index) {
  // Index 0 is the whole match. An index beyond the captured groups yields an empty string instead
  // of throwing.
  if (index >= req.matches.size()) return {};
  return req.matches[index].str();
}

// ---- server-sent events ----------------------------------------------------------------------------------

std::string sse_data(const json& data) { return "data: " + data.dump() + "\n\n"; }

std::string sse_event(const std::string& name, const json& data) {
  // dump without indent never emits a newline, so one data line carries the whole payload and the
  // blank line ends the event.
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// EventSource clients ignore lines that start with ':', which makes this usable as a keep-alive.
std::string sse_comment(const std::string& text) { return ": " + text + "\n\n"; }

void serve_sse(ServerContext& ctx, httplib::Response& res, SseProducer producer, std::chrono::milliseconds heartbeat,
               std::function<void()> on_close) {
  // State is held through a shared_ptr because the provider lambda may be copied while the stream
  // runs. Every call must see the same producer, last write time and finished flag.
  struct State {
    SseProducer producer;
    std::chrono::steady_clock::time_point last_write;
    bool finished = false;
  };
  auto slot = try_acquire_stream_slot(ctx.open_streams, kMaxEventStreams);
  if (!slot) {
    // on_close still runs when the stream is refused, so callers can release what they set up for
    // it, such as a bus subscription, on either path.
    if (on_close) on_close();
    res.set_header("Retry-After", kStreamRetryAfterSeconds);
    refuse_and_close(res, 503, "Too many open event streams; try again shortly");
    return;
  }
  auto state = std::make_shared<State>();
  state->producer = std::move(producer);
  state->last_write = std::chrono::steady_clock::now();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // Asks reverse proxies such as nginx not to buffer, so events reach the client as they are
  // written.
  res.set_header("X-Accel-Buffering", "no");
  // A raw pointer is captured; the context owns the http server that calls this provider.
  ServerContext* c = &ctx;
  res.set_chunked_content_provider(
      "text/event-stream",
      [state, c, heartbeat](size_t, httplib::DataSink& sink) {
        if (state->finished || c->stopping) {
          sink.done();
          return true;
        }
        // Short waits keep shutdown and client departure noticed quickly.
        auto wait = std::min<std::chrono::milliseconds>(heartbeat, std::chrono::milliseconds(250));
        std::string out;
        bool more = state->producer(out, wait);
        auto now = std::chrono::steady_clock::now();
        // The ping interval counts from the last actual write, not from the last call, so a
        // producer that keeps sending never triggers one.
        if (out.empty() && now - state->last_write >= heartbeat) out = sse_comment("ping");
        if (!out.empty()) {
          // A failed write means the client is gone, and returning false makes the library abort
          // the response.
          if (!sink.write(out.data(), out.size())) return false;
          state->last_write = now;
        }
        if (!more) {
          // The frames in out were written above before the stream is marked done, so the final
          // frames are not lost.
          state->finished = true;
          sink.done();
        }
        return true;
      },
      [on_close = std::move(on_close), slot](bool) {
        if (on_close) on_close();
      });
}

// ---- misc ------------------------------------------------------------------------------------------------

std::string new_id() {
  // Each thread seeds its generator from random_device mixed with the process id and a clock
  // reading, so threads and processes do not share a sequence.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  uint64_t hi = rng(), lo = rng();
  // Sets the 4-bit version field to 4, as RFC 4122 defines for random UUIDs.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // Forces the top two bits of the variant field to binary 10, the RFC 4122 variant.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  char buf[37];
  // Formats the 128 bits as hex groups of 8-4-4-4-12. The buffer of 37 holds 36 characters plus
  // the terminator.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::string now_iso() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The sub-second remainder after truncating to whole seconds: 0.25 s past a second boundary
  // gives 250000 and prints as ".250000".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's struct instead of shared static storage, so concurrent handlers
  // can call this.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

void write_file_atomic(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  static std::atomic<unsigned> counter{0};
  auto tmp = file;
  // The temporary file sits beside the target, so the rename stays on one filesystem. The pid and
  // a process-wide counter keep names distinct across processes and concurrent calls, e.g.
  // "a.json.tmp<pid>-0".
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    // flush surfaces buffered write errors before the check. On failure the partial temporary is
    // removed and the target is left untouched.
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + file.filename().string());
    }
  }
  // rename replaces the target in one step, so readers see either the old file or the complete new
  // one.
  fs::rename(tmp, file);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the process.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// ---- wire rules ------------------------------------------------------------------------------------------

namespace {

// The signal handler only stores the signal number here; the watcher thread in run_server acts on
// it.
std::atomic<int> g_signal{0};

void on_signal(int sig) { g_signal = sig; }

// Only the listed statuses have phrases. Any other status gives "", which the error handler
// replaces with "Error".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// A request with neither Content-Length nor Transfer-Encoding has an empty body (HTTP/1.1 message framing), but
// the HTTP library reads the body of such a POST, PUT, PATCH or DELETE until the client closes the connection or
// its read time-out passes, and then answers 400. Saying the length is 0 makes it route the request at once and
// leaves the connection ready for the next request.
void frame_missing_body_as_empty(httplib::Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" && req.method != "DELETE") return;
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
  req.set_header("Content-Length", "0");
}

void install_wire_rules(ServerContext& ctx) {
  auto& http = ctx.http;
  EdgeRules rules;
  // Host checking is switched off only when the server listens on 0.0.0.0.
  rules.check_host = ctx.config.host != "0.0.0.0";
  http.set_pre_routing_handler([rules](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = check_edge(rules, req)) {
      // Refusals still carry the CORS origin header for allowed origins, so a browser page can
      // read the refusal instead of seeing an opaque failure.
      if (std::string origin = req.get_header_value("Origin"); !origin.empty() && allowed_origin(origin))
        res.set_header("Access-Control-Allow-Origin", origin);
      refuse_and_close(res, refusal->status, refusal->detail);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The library calls this hook before it reads the body and hands it its own, non-const request object; only
    // the hook's type says const.
    frame_missing_body_as_empty(const_cast<httplib::Request&>(req));
    // Requests other than OPTIONS continue to routing; OPTIONS is answered here for every path
    // without reaching a route.
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Accept, Range, Cache-Control, Last-Event-ID");
    // Lets browsers reuse a preflight result for 600 seconds.
    res.set_header("Access-Control-Max-Age", "600");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      // Lets page scripts read the download filename and the size.
      res.set_header("Access-Control-Expose-Headers", "Content-Disposition, Content-Length");
      // The allow-origin header differs per request origin, so caches must key on Origin.
      res.set_header("Vary", "Origin");
    }
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Only bare error statuses get a body. An unmatched route's 404, for example, becomes
    // {"detail": "Not Found"}. An answer that already has content, streams, or is below 400 is
    // left alone.
    if (!res.body.empty() || res.content_provider_ || res.status < 400)
      return httplib::Server::HandlerResponse::Unhandled;
    const char* reason = reason_phrase(res.status);
    send_error(res, res.status, *reason ? reason : "Error");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const HttpError& e) {
      send_error(res, e.status, e.detail);
    } catch (const std::exception& e) {
      std::cerr << "ERROR:    " << req.method << " " << req.path << " failed: " << e.what() << std::endl;
      send_error(res, 500, std::string("Internal error: ") + e.what());
    } catch (...) {
      std::cerr << "ERROR:    " << req.method << " " << req.path << " failed" << std::endl;
      send_error(res, 500, "Internal error");
    }
  });
  http.set_logger([&ctx](const httplib::Request& req, const httplib::Response& res) {
    // Large exchanges set the flag for the memory trim that the watcher thread in run_server
    // performs.
    if (req.body.size() + res.body.size() >= kLargeExchangeBytes) ctx.trim_pending = true;
    std::ostringstream line;
    line << "INFO:     " << req.remote_addr << ":" << req.remote_port << " - \"" << req.method << " " << req.target
         << " HTTP/1.1\" " << res.status << " " << reason_phrase(res.status) << "\n";
    std::cout << line.str() << std::flush;
  });
  // Headers and body go out in separate writes; without this, Nagle's algorithm meets the client's delayed ACK
  // and every small answer waits ~40 ms.
  http.set_tcp_nodelay(true);
  // Request bodies up to 1 GiB (1 << 30 bytes) are accepted.
  http.set_payload_max_length(size_t{1} << 30);
  // One connection may serve up to 1000 requests before it is closed.
  http.set_keep_alive_max_count(1000);
  // Event streams hold a worker each for their lifetime; serve_sse caps them well below the pool's size.
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
}

}  // namespace

int run_server(const ServerConfig& config) {
  // Each worker thread would otherwise get an allocator arena of its own and keep that arena's peak for the rest
  // of the run; a few shared arenas keep the memory of a busy minute from staying resident afterwards.
  mallopt(M_ARENA_MAX, kMallocArenas);
  ignore_sigpipe();
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  std::unique_ptr<ServerContext> ctx;
  try {
    // The order matters. The context creates directories and opens the database, the sweep runs
    // before any route exists, and wire rules and routes come last. Any exception here ends
    // start-up with exit code 1 before a port is bound.
    ctx = std::make_unique<ServerContext>(config);
    // Before any route or worker can write: what is unreferenced now is a leftover of a killed run.
    if (size_t removed = sweep_leftovers(*ctx))
      std::cout << "INFO:     Removed " << removed << " leftover files of an interrupted run" << std::endl;
    install_wire_rules(*ctx);
    register_all_routes(*ctx);
  } catch (const std::exception& e) {
    std::cerr << "ERROR:    start-up failed: " << e.what() << std::endl;
    return 1;
  }

  // SO_REUSEADDR only: a restart must bind over connections of the previous run still in TIME_WAIT, but no
  // second server may ever share a listening port with us (the library's default, SO_REUSEPORT, would allow that).
  ctx->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });

  int port = config.port;
  if (port == 0) {
    // With port 0 the system picks a free port, which is returned; a non-positive result means
    // failure.
    port = ctx->http.bind_to_any_port(config.host);
    if (port <= 0) port = -1;
  } else if (!ctx->http.bind_to_port(config.host, port)) {
    port = -1;
  }
  if (port < 0) {
    // The message reports the configured port, which is 0 when any free port was requested.
    std::cerr << "ERROR:    [Errno 98] error while attempting to bind on address ('" << config.host << "', "
              << config.port << "): address already in use" << std::endl;
    return 1;
  }
  // Stored so other code can learn the real port when 0 was configured.
  ctx->bound_port = port;

  // Printed only after binding succeeded, so the port shown is the one actually bound.
  std::cout << "INFO:     Started server process [" << ::getpid() << "]\n"
            << "INFO:     Waiting for application startup.\n"
            << "INFO:     Application startup complete.\n"
            << "INFO:     Uvicorn running on http://" << config.host << ":" << port << " (Press CTRL+C to quit)"
            << std::endl;

  // Signals only set a flag; this thread turns them (and shutdown requests that raced the start of listening)
  // into an orderly stop.
  std::atomic<bool> listen_done{false};
  // It also hands memory freed after large uploads and answers back to the system, at most once a second.
  std::thread stop_watch([&] {
    auto last_trim = std::chrono::steady_clock::now();
    // Runs until listening returns. Polling every 50 ms bounds how long a signal or stop request
    // waits.
    while (!listen_done) {
      if (g_signal) ctx->stopping = true;
      // http.stop is called on every pass while stopping is set, so a stop issued before listening
      // began is repeated once the server listens.
      if (ctx->stopping) ctx->http.stop();
      // Trims at most once per second. Two large uploads half a second apart give one trim at
      // once, and the second upload's flag waits until a second has passed since that trim.
      if (auto now = std::chrono::steady_clock::now(); now - last_trim >= std::chrono::seconds(1) && ctx->trim_pending) {
        ctx->trim_pending = false;
        // malloc_trim(0) asks the allocator to return free heap memory to the system.
        malloc_trim(0);
        last_trim = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  ctx->http.listen_after_bind();
  // Set again in case listening ended without a shutdown request, so remaining streams and workers
  // see the stop.
  ctx->stopping = true;
  listen_done = true;
  // Joined before the hooks run, so the watcher no longer touches the server.
  stop_watch.join();

  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(ctx->hooks_mutex);
    // Copied under the lock so the hooks run without holding it.
    hooks = ctx->shutdown_hooks;
  }
  // Runs the most recently registered hook first.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      // A failing hook is logged and the remaining hooks still run. Only std::exception types are
      // caught here.
      std::cerr << "ERROR:    shutdown hook failed: " << e.what() << std::endl;
    }
  }
  std::cout << "INFO:     Shutting down\nINFO:     Application shutdown complete." << std::endl;
  return 0;
}

}  // namespace qm
