// quillmar-mcp: the MCP server for agents that only start stdio processes. It reads JSON-RPC messages, one per
// line, from standard input, forwards each to the backend's /mcp endpoint (the Streamable HTTP transport) and
// writes the answers, one per line, to standard output. The agent's client id comes from QUILLMAR_CLIENT_ID.
//
// Requests are forwarded concurrently by a fixed set of workers, so a long quillmar.speak does not hold up a ping.
// Lines beyond what the workers take wait in a short queue; past that, a call is answered at once with a busy
// error rather than held: the agent learns it at once, and neither threads nor memory grow with a flood. When the
// backend is not running, each request is answered with a JSON-RPC error and the reason goes to standard error;
// the shim keeps reading, so the agent's next call works once the app has started.
//
// A line is checked against the server's own JSON bounds (json_limits.h) before anything is built from it: one
// nested too deep, too long or malformed is answered with a JSON-RPC error and the shim goes on with the next.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "json_limits.h"

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultUrl = "http://127.0.0.1:17493";
constexpr int kBackendUnavailable = -32000;
constexpr int kBusy = -32000;
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kInternalError = -32603;
// Calls forwarded at once, and calls that may wait for a worker beyond those.
constexpr int kWorkers = 16;
constexpr size_t kMaxWaiting = 64;
// After the input ends, how long the calls on their way may take to be answered before the shim exits without them.
constexpr auto kDrainTime = std::chrono::seconds(10);

void usage(std::ostream& out) {
  out << "usage: quillmar-mcp [--url URL] [--version]\n"
         "  Speaks MCP over standard input and output and forwards every message to the Quillmar backend.\n"
         "  --url URL   the backend's address (default " << kDefaultUrl << ")\n"
         "  QUILLMAR_CLIENT_ID in the environment names this agent (its voice binding in Quillmar's settings).\n";
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

struct Target {
  std::string origin;  // scheme://host:port
  std::string path;    // the endpoint's path, e.g. /mcp
};

std::optional<Target> parse_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  size_t slash = url.find('/', 7);
  Target t;
  t.origin = url.substr(0, slash);
  if (t.origin.size() <= 7) return std::nullopt;
  t.path = (slash == std::string::npos ? std::string() : url.substr(slash)) + "/mcp";
  return t;
}

// Reads lines from a file descriptor, at most `max` bytes each: a longer line is skipped to its end unread and
// reported, so one endless line holds no more memory than the limit.
class LineReader {
 public:
  enum class Got { line, too_long, end };
  LineReader(int fd, size_t max) : fd_(fd), max_(max) {}

  Got next(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
      size_t newline = buffer_.find('\n', at_);
      size_t end = newline == std::string::npos ? buffer_.size() : newline;
      if (!too_long && line.size() + (end - at_) > max_) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!too_long) line.append(buffer_, at_, end - at_);
      if (newline != std::string::npos) {
        at_ = newline + 1;
        return too_long ? Got::too_long : Got::line;
      }
      buffer_.clear();
      at_ = 0;
      if (ended_) return too_long ? Got::too_long : line.empty() ? Got::end : Got::line;
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended_ = true;
      else buffer_.assign(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t max_;
  std::string buffer_;
  size_t at_ = 0;
  bool ended_ = false;
};

class Shim {
 public:
  Shim(Target target, std::string url, std::string client_id)
      : target_(std::move(target)), url_(std::move(url)), client_id_(std::move(client_id)) {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }

  // Takes one line read from standard input.
  void take_line(std::string line) {
    qm::BoundedJson read = qm::parse_bounded_json(line);
    switch (read.status) {
      case qm::JsonRead::ok: break;
      case qm::JsonRead::malformed: return write(error(nullptr, kParseError, "Parse error"));
      case qm::JsonRead::too_deep: return refuse_line(qm::too_deep_text());
      case qm::JsonRead::too_large: return refuse_line(qm::too_large_text());
    }
    std::unique_lock lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) {
      lock.unlock();
      fail_all(request_ids(read.value), kBusy,
               "Busy: " + std::to_string(kWorkers + kMaxWaiting) +
                   " calls are on their way to the Quillmar backend already; try again once one has been answered");
      return;
    }
    waiting_.push_back({std::move(line), std::move(read.value)});
    wake_.notify_one();
  }

  // A line longer than any message the backend takes, skipped unread.
  void refuse_long_line() { refuse_line(qm::too_large_text()); }

  // The input has ended: lets the calls on their way be answered for a while, then ends the session. Returns false
  // when they were not all answered in time; the workers may then still be waiting for the backend.
  bool finish() {
    bool drained;
    {
      std::unique_lock lock(mutex_);
      closing_ = true;
      wake_.notify_all();
      drained = idle_.wait_for(lock, kDrainTime, [&] { return waiting_.empty() && running_ == 0; });
      if (!drained) {
        // Nobody is left to read the answers; the calls still waiting are dropped, those on their way cut.
        waiting_.clear();
        for (auto* client : clients_) client->stop();
        return false;
      }
    }
    for (auto& worker : workers_) worker.join();
    std::string session = state().first;
    if (session.empty()) return true;
    httplib::Client client(target_.origin);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    client.Delete(target_.path, headers(session, state().second));
    return true;
  }

  // Ends the process without waiting for workers still blocked on the backend, after the last whole answer.
  [[noreturn]] void abandon() {
    {
      std::unique_lock out(out_mutex_, std::chrono::seconds(1));
      std::cout.flush();
    }
    std::_Exit(0);
  }

 private:
  static json error(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  }

  // The request ids a message expects answers for (none for notifications and answers).
  static std::vector<json> request_ids(const json& message) {
    std::vector<json> ids;
    auto add = [&](const json& m) {
      if (m.is_object() && m.contains("method") && m.contains("id")) ids.push_back(m["id"]);
    };
    if (message.is_array())
      for (const auto& m : message) add(m);
    else
      add(message);
    return ids;
  }

  std::pair<std::string, std::string> state() {
    std::lock_guard lock(mutex_);
    return {session_id_, protocol_version_};
  }

  httplib::Headers headers(const std::string& session, const std::string& version) const {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
    if (!client_id_.empty()) h.emplace("X-Quillmar-Client-Id", client_id_);
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    if (!version.empty()) h.emplace("MCP-Protocol-Version", version);
    return h;
  }

  // Every value written has passed the depth bound, so its recursive dump stays shallow.
  void write(const json& message) {
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex_);
    std::cout << text << '\n' << std::flush;
  }

  // A line refused before it was read as JSON: its id is unknown, so the answer's is null.
  void refuse_line(const std::string& why) { write(error(nullptr, kInvalidRequest, "Invalid Request: " + why)); }

  struct Pending {
    std::string line;  // forwarded as the agent wrote it
    json message;
  };

  void work() {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !waiting_.empty() || closing_; });
        if (waiting_.empty()) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
      }
      forward(next);
      std::lock_guard lock(mutex_);
      --running_;
      idle_.notify_all();
    }
  }

  // Registers a client finish() may cut off while it waits for the backend.
  struct ClientSlot {
    Shim& shim;
    httplib::Client& client;
    ClientSlot(Shim& s, httplib::Client& c) : shim(s), client(c) {
      std::lock_guard lock(shim.mutex_);
      shim.clients_.insert(&client);
    }
    ~ClientSlot() {
      std::lock_guard lock(shim.mutex_);
      shim.clients_.erase(&client);
    }
  };

  void fail_all(const std::vector<json>& ids, int code, const std::string& message) {
    for (const auto& id : ids) write(error(id, code, message));
  }

  // The backend's answers may be large (a long list of captures) but are held to the same depth as requests.
  static json parse_answer(const std::string& text) {
    qm::BoundedJson read = qm::parse_bounded_json(text, std::numeric_limits<size_t>::max());
    return read.status == qm::JsonRead::ok ? std::move(read.value) : json(json::value_t::discarded);
  }

  // Writes what the backend answered, from a JSON body or an event stream's messages (an array for a batch).
  void relay(const httplib::Result& result, const std::vector<json>& ids, bool call_is_batch) {
    const auto& res = *result;
    std::string type = res.get_header_value("Content-Type");
    std::vector<json> out;
    if (type.rfind("text/event-stream", 0) == 0) {
      std::string data;
      size_t at = 0;
      while (at < res.body.size()) {
        size_t end = res.body.find('\n', at);
        std::string line = res.body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
          if (!data.empty()) out.push_back(parse_answer(data));
          data.clear();
        } else if (line.rfind("data:", 0) == 0) {
          std::string piece = line.substr(5);
          if (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
          data += (data.empty() ? "" : "\n") + piece;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!data.empty()) out.push_back(parse_answer(data));
    } else if (!res.body.empty()) {
      out.push_back(parse_answer(res.body));
    }
    answer_each(call_is_batch, ids, out, res.status);
  }

  // Writes the answers so that every id the agent asked about is answered exactly once: an answer to an id already
  // answered, or to none asked, is dropped; an id left without one (a body that could not be read, an answer
  // that did not come) gets an error. Answers to messages whose id could not be read (null) pass as they are.
  void answer_each(bool batch, const std::vector<json>& ids, std::vector<json>& out, int status) {
    // A refusal of the whole request carries no id: it answers each id that nothing else answers.
    std::optional<json> refusal;
    if (out.size() == 1 && out[0].is_object() && out[0].contains("error") && out[0].value("id", json()).is_null() &&
        !ids.empty())
      refusal = out[0];
    std::vector<json> answers;
    for (auto& message : out) {
      if (message.is_array()) {
        for (auto& m : message) answers.push_back(std::move(m));
      } else if (!message.is_discarded()) {
        answers.push_back(std::move(message));
      }
    }
    std::vector<std::string> open;  // the ids still waiting, as JSON text
    for (const auto& id : ids) open.push_back(id.dump());
    auto take = [&](const json& id) {
      auto it = std::find(open.begin(), open.end(), id.dump());
      if (it == open.end()) return false;
      open.erase(it);
      return true;
    };
    std::vector<json> kept;
    if (!refusal)
      for (auto& a : answers) {
        if (!a.is_object()) continue;
        json id = a.contains("id") ? a["id"] : json();
        if (id.is_null() ? a.contains("error") : take(id)) kept.push_back(std::move(a));
      }
    std::string why = status >= 400 ? "The Quillmar backend answered HTTP " + std::to_string(status)
                                    : "The Quillmar backend's answer (HTTP " + std::to_string(status) +
                                          ") could not be read";
    for (const auto& id : ids) {
      if (std::find(open.begin(), open.end(), id.dump()) == open.end()) continue;
      if (refusal) {
        json answer = *refusal;
        answer["id"] = id;
        kept.push_back(std::move(answer));
      } else {
        kept.push_back(error(id, status >= 400 ? kBackendUnavailable : kInternalError, why));
      }
    }
    if (kept.empty()) return;
    if (batch) return write(json(std::move(kept)));
    for (const auto& k : kept) write(k);
  }

  void forward(const Pending& call) {
    const json& message = call.message;
    std::vector<json> ids = request_ids(message);
    bool initialize = message.is_object() && message.value("method", "") == "initialize";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [session, version] = state();
      if (initialize) session.clear();
      httplib::Client client(target_.origin);
      client.set_connection_timeout(3, 0);
      // quillmar.speak answers once the speech is ready.
      client.set_read_timeout(600, 0);
      ClientSlot slot(*this, client);
      auto result = client.Post(target_.path, headers(session, version), call.line, "application/json");
      if (!result) {
        std::string why = httplib::to_string(result.error());
        std::cerr << "quillmar-mcp: the Quillmar backend is not running at " << url_
                  << " (start the Quillmar app, or pass --url): " << why << std::endl;
        fail_all(ids, kBackendUnavailable, "The Quillmar backend is not running at " + url_ + " (" + why + ")");
        return;
      }
      // The backend was restarted and forgot the session: go on without one, under the agreed version.
      if (result->status == 404 && !session.empty() && attempt == 0) {
        std::lock_guard lock(mutex_);
        if (session_id_ == session) session_id_.clear();
        continue;
      }
      if (initialize && result->status == 200) {
        json answer = parse_answer(result->body);
        std::lock_guard lock(mutex_);
        if (result->has_header("Mcp-Session-Id")) session_id_ = result->get_header_value("Mcp-Session-Id");
        if (answer.is_object() && answer.contains("result") && answer["result"].value("protocolVersion", json()).is_string())
          protocol_version_ = answer["result"]["protocolVersion"];
      }
      relay(result, ids, message.is_array());
      return;
    }
  }

  Target target_;
  std::string url_;
  std::string client_id_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a line to forward, or the input's end
  std::condition_variable idle_;  // a worker is done with its call
  std::deque<Pending> waiting_;
  int running_ = 0;
  bool closing_ = false;
  std::set<httplib::Client*> clients_;
  std::vector<std::thread> workers_;
  std::string session_id_;
  std::string protocol_version_;
  std::timed_mutex out_mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  // A vanished agent or backend must end a write with an error, not the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::string url = kDefaultUrl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    }
    if (arg == "--version") {
      std::cout << "quillmar-mcp " << QUILLMAR_VERSION << std::endl;
      return 0;
    }
    if (arg.rfind("--url=", 0) == 0) {
      url = arg.substr(6);
    } else if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else {
      std::cerr << "quillmar-mcp: unknown argument " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  auto target = parse_url(url);
  if (!target) {
    std::cerr << "quillmar-mcp: --url must be an http:// address, e.g. " << kDefaultUrl << "\n";
    return 2;
  }
  const char* id = std::getenv("QUILLMAR_CLIENT_ID");
  Shim shim(*target, url, trim(id ? id : ""));
  LineReader input(STDIN_FILENO, qm::kMaxJsonBodyBytes);
  std::string line;
  for (;;) {
    LineReader::Got got = input.next(line);
    if (got == LineReader::Got::end) break;
    if (got == LineReader::Got::too_long) {
      shim.refuse_long_line();
      continue;
    }
    if (trim(line).empty()) continue;
    shim.take_line(std::move(line));
  }
  if (!shim.finish()) shim.abandon();
  return 0;
}
