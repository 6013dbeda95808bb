// quillmar-mcp: the MCP server for agents that only start stdio processes. It reads JSON-RPC messages, one per
// line, from standard input, forwards each to the backend's /mcp endpoint (the Streamable HTTP transport) and
// writes the answers, one per line, to standard output. The agent's client id comes from QUILLMAR_CLIENT_ID.
//
// Requests are forwarded concurrently, so a long quillmar.speak does not hold up a ping. When the backend is not
// running, each request is answered with a JSON-RPC error and the reason goes to standard error; the shim keeps
// reading, so the agent's next call works once the app has started.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultUrl = "http://127.0.0.1:17493";
constexpr int kBackendUnavailable = -32000;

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

class Shim {
 public:
  Shim(Target target, std::string url, std::string client_id)
      : target_(std::move(target)), url_(std::move(url)), client_id_(std::move(client_id)) {}

  // Forwards one line read from standard input.
  void forward_line(const std::string& line) {
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      write(error(nullptr, -32700, "Parse error"));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
    }
    std::thread([this, message = std::move(message)] {
      forward(message);
      std::lock_guard lock(mutex_);
      --in_flight_;
      idle_.notify_all();
    }).detach();
  }

  // Waits for the answers still on their way, then ends the session.
  void finish() {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return in_flight_ == 0; });
    }
    std::string session = state().first;
    if (session.empty()) return;
    httplib::Client client(target_.origin);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    client.Delete(target_.path, headers(session, state().second));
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

  void write(const json& message) {
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex_);
    std::cout << text << '\n' << std::flush;
  }

  void fail_all(const std::vector<json>& ids, int code, const std::string& message) {
    for (const auto& id : ids) write(error(id, code, message));
  }

  // Writes what the backend answered: a JSON body as it is, an event stream's messages one by one.
  void relay(const httplib::Result& result, const std::vector<json>& ids) {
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
          if (!data.empty()) out.push_back(json::parse(data, nullptr, false));
          data.clear();
        } else if (line.rfind("data:", 0) == 0) {
          std::string piece = line.substr(5);
          if (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
          data += (data.empty() ? "" : "\n") + piece;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!data.empty()) out.push_back(json::parse(data, nullptr, false));
    } else if (!res.body.empty()) {
      out.push_back(json::parse(res.body, nullptr, false));
    }
    bool any = false;
    for (auto& message : out) {
      if (message.is_discarded() || (!message.is_object() && !message.is_array())) continue;
      // A refusal of the whole request carries no id; give it the request's, so the agent can match it.
      if (message.is_object() && message.contains("error") && message["id"].is_null() && ids.size() == 1)
        message["id"] = ids[0];
      write(message);
      any = true;
    }
    if (!any && res.status >= 400)
      fail_all(ids, kBackendUnavailable, "The Quillmar backend answered HTTP " + std::to_string(res.status));
  }

  void forward(const json& message) {
    std::vector<json> ids = request_ids(message);
    bool initialize = message.is_object() && message.value("method", "") == "initialize";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [session, version] = state();
      if (initialize) session.clear();
      httplib::Client client(target_.origin);
      client.set_connection_timeout(3, 0);
      // quillmar.speak answers once the speech is ready.
      client.set_read_timeout(600, 0);
      auto result = client.Post(target_.path, headers(session, version), message.dump(), "application/json");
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
        json answer = json::parse(result->body, nullptr, false);
        std::lock_guard lock(mutex_);
        if (result->has_header("Mcp-Session-Id")) session_id_ = result->get_header_value("Mcp-Session-Id");
        if (answer.is_object() && answer.contains("result") && answer["result"].value("protocolVersion", json()).is_string())
          protocol_version_ = answer["result"]["protocolVersion"];
      }
      relay(result, ids);
      return;
    }
  }

  Target target_;
  std::string url_;
  std::string client_id_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;
  std::string session_id_;
  std::string protocol_version_;
  std::mutex out_mutex_;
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
  std::string line;
  while (std::getline(std::cin, line)) {
    if (trim(line).empty()) continue;
    shim.forward_line(line);
  }
  shim.finish();
  return 0;
}
