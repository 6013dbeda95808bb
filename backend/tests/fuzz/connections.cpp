// libFuzzer target: whole connections to the server's wire layer (the reception and its workers, the HTTP library,
// the rules every request meets and routes of each kind the server has), running in this process on loopback. The
// input is what one client sends on one connection: requests one after another, with bodies of any framing and
// type. The reception's own readers frame that input (request_head.h, body_framing.h); the requests the server
// routes must be exactly those, in order, each handler given exactly its request's body, and the server may stop
// before the last only after an answer that says the connection ends. Every answer is paired with its request: one
// final answer for each request the server answered, in order and with the status it answered with, and one of the
// reception's own for a head it refuses or a head left unfinished, and nothing else. Anything else (a body run as a
// request, a request lost, an answer lost or doubled, an interim answer to an HTTP/1.0 client, a connection left
// hanging) aborts with the input printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "body_framing.h"
#include "http_wire.h"
#include "request_head.h"
#include "route_table.h"
#include "wire_rules.h"
#include "wire_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- what the reception frames -------------------------------------------------------------------------------

struct Framed {
  std::string method, target, version, body;  // the body as its handler must see it (chunks joined)
  bool complete = true;                       // all of it is in the input
  bool to_the_end = false;                    // coded "identity": it ends where the client ends its side
  size_t start = 0;                           // of its head, in the input
};

struct Framing {
  std::vector<Framed> requests;
  bool refused = false;  // after them, a head the reception refuses (and answers itself)
  // The status of the answer the reception writes itself after the requests' (to a head it refuses, or to one left
  // unfinished when the client ends its side), if the connection gets that far.
  std::optional<int> reception_answer;
  size_t complete() const {
    size_t n = 0;
    while (n < requests.size() && requests[n].complete) ++n;
    return n;
  }
};

// Frames the input as the reception does: a head to its blank line, then its body by its length, its chunks, or the
// end of the stream. A request whose body is not all there, or malformed, is the last: nothing after it is framed.
Framing frame(const std::string& input) {
  Framing out;
  size_t at = 0;
  while (at < input.size()) {
    const std::string_view rest = std::string_view(input).substr(at);
    const size_t end = qm::find_head_end(rest);
    if (end == std::string_view::npos) {  // an unfinished head: the server waits for the rest
      if (qm::request_begun(rest)) out.reception_answer = 400;
      break;
    }
    const qm::RequestHead head = qm::read_head(rest.substr(0, end));
    if (head.refusal) {
      out.refused = true;
      out.reception_answer = head.refusal->status;
      break;
    }
    Framed r{head.request.method, head.request.target, head.request.version, "", true, false, at};
    const std::string_view body = rest.substr(end);
    size_t length = 0;
    if (head.chunked) {
      qm::ChunkScan scan;
      length = scan.feed(body, [&](std::string_view data) { r.body.append(data); });
      r.complete = scan.done();
    } else if (head.other_coding) {
      r.body = std::string(body);
      r.to_the_end = true;
      length = body.size();
    } else {
      length = static_cast<size_t>(std::min<uint64_t>(head.content_length.value_or(0), body.size()));
      r.body = std::string(body.substr(0, length));
      r.complete = head.content_length.value_or(0) == length;
    }
    out.requests.push_back(std::move(r));
    if (!out.requests.back().complete || out.requests.back().to_the_end) break;
    at += end + length;
  }
  return out;
}

// ---- the server ------------------------------------------------------------------------------------------------

constexpr const char* kLibraryMark = "X-Library-Answer";

struct Routed {
  std::string request;              // method and target
  int status = 0;                   // of the answer the library wrote
  std::optional<std::string> body;  // what its handler was given, when a JSON handler ran
  bool form = false;                // an upload handler ran with the whole form
};

// By the client's port: a connection of an earlier input may still be served (one the server had not yet taken
// when that input was done with it).
std::mutex g_mutex;
std::map<int, std::vector<Routed>> g_routed;

// A handler runs before its request's answer is logged: it makes the entry the log then names.
Routed& handled(const httplib::Request& req) {
  std::vector<Routed>& routed = g_routed[req.remote_port];
  routed.resize(routed.size() + 1);
  return routed.back();
}
void handled_body(const httplib::Request& req) {
  std::lock_guard lock(g_mutex);
  handled(req).body = req.body;
}

struct Server {
  qm::WireServer http;
  qm::RouteTable routes{http};
  std::thread thread;
  int port = 0;

  Server() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    routes.set_upload_folder(folder);
    qm::WireRules rules;
    rules.spill_folder = folder;
    rules.logger = [](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard lock(g_mutex);
      std::vector<Routed>& routed = g_routed[req.remote_port];
      const std::string request = req.method + " " + req.target;
      // The entry a handler made for this request, or a new one.
      if (!routed.empty() && routed.back().request.empty() && (routed.back().body || routed.back().form))
        routed.back().request = request;
      else
        routed.push_back({request, 0, std::nullopt, false});
      routed.back().status = res.status;
    };
    qm::install_wire_rules(http, routes, std::move(rules));
    // Every answer the library writes carries it; the reception's own do not.
    http.set_default_headers({{kLibraryMark, "1"}});
    // A route of each kind: reads, JSON writes (the library reads their body whole first), a DELETE, and uploads
    // read as they stream (upload_form.h).
    auto json_write = [](const httplib::Request& req, httplib::Response& res) {
      handled_body(req);
      qm::send_json(res, qm::parse_json_body_or_empty(req));
    };
    auto upload = [](const httplib::Request& req, const qm::UploadForm&, httplib::Response& res) {
      {
        std::lock_guard lock(g_mutex);
        handled(req).form = true;
      }
      qm::send_json(res, {{"stored", true}});
    };
    routes.get("/health", {.summary = "health"}, [](const httplib::Request&, httplib::Response& res) {
      qm::send_json(res, {{"status", "healthy"}});
    });
    routes.put("/settings/captures", {.summary = "settings", .body = "JSON"}, json_write);
    routes.post("/profiles", {.summary = "profiles", .body = "JSON"}, json_write);
    routes.post("/stories", {.summary = "stories", .body = "JSON"}, json_write);
    routes.post("/generate", {.summary = "generate", .body = "JSON"}, json_write);
    routes.del(qm::route("/profiles/", qm::kSeg), {.summary = "delete", .path = {{"id", "a profile"}}},
               [](const httplib::Request& req, httplib::Response& res) {
                 handled_body(req);
                 qm::send_json(res, {{"deleted", true}});
               });
    routes.upload(qm::route("/profiles/", qm::kSeg, "/samples"),
                  {.summary = "samples", .path = {{"id", "a profile"}}, .body = "multipart: file"}, {"file"}, upload);
    routes.upload("/captures", {.summary = "captures", .body = "multipart: file, source"}, {"file"}, upload);
    port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(1ms);
  }
};

// ---- the client -------------------------------------------------------------------------------------------------

struct Answer {
  int status = 0;
  bool closes = false;         // it says the connection ends
  bool library = false;        // the library wrote it (else the reception)
  bool after_interim = false;  // an interim answer came before it
};

class Client {
 public:
  explicit Client(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 0;; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      const int error = errno;
      ::close(fd_);
      // Not the server's doing (a signal, or loopback ports of this busy client): a moment later it goes.
      if (attempt == 50) {
        std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(error));
        std::abort();
      }
      std::this_thread::sleep_for(20ms);
    }
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  ~Client() { ::close(fd_); }

  // Sends what the server takes (it may stop reading, and close, after a refusal).
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // Ends the client's side and waits for the server to end its own: it is done with the connection then, every
  // request it routed logged. False when it keeps the connection.
  bool finish() {
    end_sending();
    const auto deadline = Clock::now() + 3s;
    while (!ended_)
      if (!fill(deadline) && !ended_) return false;
    return true;
  }

  // Reads final answers (an interim "100 Continue" is noted on the answer it precedes) until there are `count`, or
  // the server ends the connection. False when neither happens in time.
  bool read_answers(size_t count, const std::vector<Framed>& requests, std::vector<Answer>& answers) {
    const auto deadline = Clock::now() + 5s;
    while (answers.size() < count && !ended_) {
      if (!take_answer(requests, answers) && (!trouble_.empty() || !fill(deadline))) return ended_ && trouble_.empty();
    }
    return true;
  }
  // Once the server has ended the connection (finish()): the answers left in what it sent. False when something
  // else is left (an answer cut short, or bytes that are none).
  bool read_rest(const std::vector<Framed>& requests, std::vector<Answer>& answers) {
    while (take_answer(requests, answers)) {
    }
    if (trouble_.empty() && !buffer_.empty())
      trouble_ = "an answer cut short: " + std::to_string(buffer_.size()) + " bytes left";
    if (trouble_.empty() && interim_) trouble_ = "an interim answer, and no final one after it";
    return trouble_.empty();
  }
  bool ended() const { return ended_; }
  const std::string& trouble() const { return trouble_; }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }
  // Takes one whole answer off what came, if one is there (an interim one too, noted for the next). False when
  // none is whole yet, or what came is not an answer (trouble_ says so).
  bool take_answer(const std::vector<Framed>& requests, std::vector<Answer>& answers) {
    const size_t head_end = buffer_.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = lower(buffer_.substr(0, head_end + 2));
    Answer a;
    a.status = head.rfind("http/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : -1;
    if (a.status < 0) {
      trouble_ = "an answer that is not one: " + buffer_.substr(0, 200);
      return false;
    }
    size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    const bool head_only = answers.size() < requests.size() && requests[answers.size()].method == "HEAD";
    if (a.status < 200 || head_only) length = 0;
    if (buffer_.size() < head_end + 4 + length) return false;
    buffer_.erase(0, head_end + 4 + length);
    if (a.status < 200) {
      interim_ = true;
      return true;
    }
    a.closes = head.find("\r\nconnection: close\r\n") != std::string::npos;
    a.library = head.find("\r\n" + lower(kLibraryMark) + ":") != std::string::npos;
    a.after_interim = std::exchange(interim_, false);
    answers.push_back(a);
    return true;
  }
  bool fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    int ready;
    // libFuzzer's clock for its time-out is a signal: a wait it cuts short goes on.
    do ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      trouble_ =
          "nothing came for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count()) +
          " ms; " + std::to_string(buffer_.size()) + " bytes came before";
      return false;
    }
    char chunk[16384];
    ssize_t n;
    do n = ::recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  Clock::time_point started_ = Clock::now();
  std::string buffer_, trouble_;
  bool ended_ = false;
  bool interim_ = false;  // an interim answer came, and no final one since
};

// ---- the verdict ------------------------------------------------------------------------------------------------

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n')
      out += "\\n\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& input, const Framing& framing, const std::vector<Routed>& routed,
                       const std::vector<Answer>& answers, const std::string& why) {
  std::fprintf(stderr, "\n==== The server's routing parts from the reception's framing: %s\n", why.c_str());
  std::fprintf(stderr, "---- the connection's bytes (%zu):\n%s\n", input.size(), printable(input).c_str());
  std::fprintf(stderr, "---- framed by the reception:\n");
  for (const auto& r : framing.requests)
    std::fprintf(stderr, "  %s %s, body of %zu bytes%s%s\n", r.method.c_str(), r.target.c_str(), r.body.size(),
                 r.complete ? "" : " (not all sent)", r.to_the_end ? " (to the end of the stream)" : "");
  if (framing.reception_answer)
    std::fprintf(stderr, "  then %s (the reception answers %d)\n",
                 framing.refused ? "a head the reception refuses" : "an unfinished head", *framing.reception_answer);
  std::fprintf(stderr, "---- routed by the server:\n");
  for (const auto& r : routed)
    std::fprintf(stderr, "  %s, answered %d%s%s\n", r.request.c_str(), r.status,
                 r.body ? (", handler given " + std::to_string(r.body->size()) + " bytes").c_str() : "",
                 r.form ? ", upload handler given its form" : "");
  std::fprintf(stderr, "---- answers read:");
  for (const auto& a : answers)
    std::fprintf(stderr, " %s%d%s%s", a.after_interim ? "100 " : "", a.status, a.library ? "" : " (the reception's)",
                 a.closes ? " (closes)" : "");
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const Framing framing = frame(input);
  {
    std::lock_guard lock(g_mutex);
    g_routed.clear();
  }

  // A body that runs to the end of the stream ends when the client ends its side; the requests before it are
  // answered first, so that the end of the stream is the end of that body alone.
  const bool to_the_end = !framing.requests.empty() && framing.requests.back().to_the_end;
  const size_t before = to_the_end ? framing.requests.back().start : input.size();
  const size_t before_count = to_the_end ? framing.requests.size() - 1 : framing.complete();
  std::vector<Answer> answers;
  bool answered = true, let_go = true;
  int port = 0;
  std::string trouble;
  {
    Client client(server->port);
    port = client.port();
    client.send(std::string_view(input).substr(0, before));
    answered = client.read_answers(before_count + (!to_the_end && framing.refused), framing.requests, answers);
    if (answered && to_the_end && !client.ended()) {
      client.send(std::string_view(input).substr(before));
      client.end_sending();
      answered = client.read_answers(answers.size() + 1, framing.requests, answers);
    }
    let_go = client.finish();
    if (answered && let_go) answered = client.read_rest(framing.requests, answers);
    trouble = client.trouble();
  }
  std::vector<Routed> routed;
  {
    std::lock_guard lock(g_mutex);
    routed = g_routed[port];
  }
  if (!answered)
    fail(input, framing, routed, answers, "the server neither answers nor ends the connection (" + trouble + ")");
  if (!let_go)
    fail(input, framing, routed, answers,
         "the server keeps the connection after its client ended its side (" + trouble + ")");

  if (routed.size() > framing.requests.size())
    fail(input, framing, routed, answers, "more requests routed than framed");
  for (size_t i = 0; i < routed.size(); ++i) {
    const Framed& framed = framing.requests[i];
    if (routed[i].request != framed.method + " " + framed.target)
      fail(input, framing, routed, answers, "request " + std::to_string(i + 1) + " is not the one framed");
    if (!framed.complete && i + 1 < routed.size())
      fail(input, framing, routed, answers, "a request after one whose body never came whole");
    if ((routed[i].body || routed[i].form) && !framed.complete)
      fail(input, framing, routed, answers, "a handler ran without its whole body");
    if (routed[i].body && *routed[i].body != framed.body)
      fail(input, framing, routed, answers, "handler " + std::to_string(i + 1) + " is not given its request's body");
  }
  // Each answer to a request served before another says the connection goes on; a server that stops before the
  // requests framed whole said it would.
  for (size_t i = 0; i + 1 < routed.size() && i < answers.size(); ++i)
    if (answers[i].closes) fail(input, framing, routed, answers, "the server goes on after saying it ends");
  const size_t whole = to_the_end ? framing.requests.size() : framing.complete();
  if (routed.size() < whole && (answers.empty() || !answers.back().closes))
    fail(input, framing, routed, answers, "requests left unanswered without the connection said to end");

  // Each answer paired with its request: the library's, one for each request it answered, in order and with the
  // status it answered with; then the reception's own, once, where it has one to give and the connection got that
  // far (no answer before said it ends).
  size_t library = 0;
  while (library < answers.size() && answers[library].library) ++library;
  if (library < routed.size())
    fail(input, framing, routed, answers,
         "an answer lost: " + std::to_string(routed.size()) + " requests answered, " + std::to_string(library) +
             " answers to them read");
  if (library > routed.size())
    fail(input, framing, routed, answers,
         "an answer doubled: " + std::to_string(routed.size()) + " requests answered, " + std::to_string(library) +
             " answers to them read");
  for (size_t i = 0; i < library; ++i) {
    if (answers[i].status != routed[i].status)
      fail(input, framing, routed, answers, "answer " + std::to_string(i + 1) + " is not the one its request got");
    if (answers[i].after_interim && i < framing.requests.size() && framing.requests[i].version == "HTTP/1.0")
      fail(input, framing, routed, answers, "an interim answer to an HTTP/1.0 request");
  }
  const bool reached = framing.reception_answer && (library == 0 || !answers[library - 1].closes);
  const size_t own = answers.size() - library;
  if (own > (reached ? 1u : 0u))
    fail(input, framing, routed, answers,
         own > 1 ? "answers after the reception's own" : "an answer of the reception's that nothing asked for");
  if (reached && own == 0) fail(input, framing, routed, answers, "the reception's own answer lost");
  if (reached && answers.back().status != *framing.reception_answer)
    fail(input, framing, routed, answers, "the reception's own answer is not the one its head gets");
  return 0;
}
