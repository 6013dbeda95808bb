// Shared fixture for the backend contract tests: starts the real quillmar-server binary on a free loopback port
// (it is told --port 0 and reports the port it bound in its ready line) with a private data directory.
#pragma once

#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace qmtest {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string server_binary() {
  if (const char* env = std::getenv("QUILLMAR_SERVER_BIN"); env && *env) return env;
#ifdef QUILLMAR_DEFAULT_SERVER_BIN
  return QUILLMAR_DEFAULT_SERVER_BIN;
#else
  return "quillmar-server";
#endif
}

inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = fs::temp_directory_path() / ("qm-test-" + std::to_string(rd()));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ServerProcess {
 public:
  struct Options {
    fs::path data_dir;                          // required
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;     // added to / overriding the test's environment
    // Parent pid for the server's watchdog; by default this test process, so a crashed test never leaves a
    // server behind. Set to 0 for no --parent-pid.
    std::optional<long> parent_pid;
    bool wait_ready = true;
    std::chrono::milliseconds ready_timeout = 30s;
    std::string binary;  // the server program; empty: server_binary()
  };

  explicit ServerProcess(Options opts) : opts_(std::move(opts)) {
    logs_ = std::make_unique<TempDir>();
    start();
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const fs::path& data_dir() const { return opts_.data_dir; }
  std::string output() const { return slurp(logs_->path() / "stdout"); }
  std::string errors() const { return slurp(logs_->path() / "stderr"); }

  httplib::Client client(std::chrono::seconds read_timeout = 30s) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(read_timeout.count(), 0);
    c.set_connection_timeout(5, 0);
    return c;
  }

  // True while the process has not exited (reaps it once it has).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::optional<int> exit_code() const {
    if (exit_status_ && WIFEXITED(*exit_status_)) return WEXITSTATUS(*exit_status_);
    return std::nullopt;
  }

  // SIGTERM, then SIGKILL if it does not go within a few seconds.
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(10s)) return;
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }

  // Stops and starts again on the same data directory (a new port).
  void restart() {
    stop();
    start();
  }

 private:
  void start() {
    std::vector<std::string> args = {opts_.binary.empty() ? server_binary() : opts_.binary, "--data-dir",
                                     opts_.data_dir.string(), "--port", "0"};
    long parent = opts_.parent_pid.value_or(static_cast<long>(::getpid()));
    if (parent > 0) {
      args.push_back("--parent-pid");
      args.push_back(std::to_string(parent));
    }
    args.insert(args.end(), opts_.extra_args.begin(), opts_.extra_args.end());

    std::map<std::string, std::string> env_map;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : opts_.env) env_map[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto out = (logs_->path() / "stdout").string();
    auto err = (logs_->path() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    exit_status_.reset();
    if (opts_.wait_ready) wait_ready();
  }

  void wait_ready() {
    static const std::regex ready(R"(Uvicorn running on http://[0-9.]+:([0-9]+))");
    auto deadline = std::chrono::steady_clock::now() + opts_.ready_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string text = output();
      if (std::regex_search(text, m, ready)) {
        port_ = std::stoi(m[1].str());
        return;
      }
      if (!running())
        throw std::runtime_error("server exited before it was ready: " + errors());
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("server did not print its ready line; stdout: " + output() + " stderr: " + errors());
  }

  Options opts_;
  std::unique_ptr<TempDir> logs_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_status_;
};

// ---- HTTP helpers ----------------------------------------------------------------------------------------

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string body;
  httplib::Headers headers;
  json json_body() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Reply to_reply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.headers = r->headers;
  return out;
}

// Reads a server-sent event stream until `done(text so far)` is true or `timeout` passes (then the text so far is
// returned as well). The whole body is returned, frames and comments alike.
inline std::string read_sse(const ServerProcess& server, const std::string& path,
                            const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout = 20s) {
  auto c = server.client();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  c.set_read_timeout(secs > 0 ? secs : 1, 0);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  c.Get(path, httplib::Headers{{"Accept", "text/event-stream"}}, [&](const char* data, size_t len) {
    text.append(data, len);
    return !done(text) && std::chrono::steady_clock::now() < deadline;
  });
  return text;
}

// The data of every unnamed or named event in an SSE text, parsed as JSON, with the event name (empty for
// unnamed events).
inline std::vector<std::pair<std::string, json>> sse_events(const std::string& text) {
  std::vector<std::pair<std::string, json>> out;
  size_t pos = 0;
  while (true) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    std::string name, data;
    std::istringstream lines(block);
    std::string line;
    bool has_data = false;
    while (std::getline(lines, line)) {
      if (line.rfind("event:", 0) == 0) name = line.substr(6);
      if (line.rfind("data:", 0) == 0) {
        data += line.substr(5);
        has_data = true;
      }
    }
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (has_data) out.emplace_back(name, json::parse(data, nullptr, false));
  }
  return out;
}

// Fixture that gives each test its own server on a private data directory.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<ServerProcess>(ServerProcess::Options{data_.path()}); }
  void TearDown() override { server_.reset(); }

  ServerProcess& server() { return *server_; }
  const fs::path& data_dir() const { return data_.path(); }

  Reply get(const std::string& path, const httplib::Headers& headers = {}) {
    auto c = server_->client();
    return to_reply(c.Get(path, headers));
  }
  Reply del(const std::string& path) {
    auto c = server_->client();
    return to_reply(c.Delete(path));
  }
  Reply post(const std::string& path, const json& body = json::object()) {
    auto c = server_->client();
    return to_reply(c.Post(path, body.dump(), "application/json"));
  }
  Reply post_raw(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    auto c = server_->client();
    return to_reply(c.Post(path, body, type));
  }
  Reply put(const std::string& path, const json& body) {
    auto c = server_->client();
    return to_reply(c.Put(path, body.dump(), "application/json"));
  }
  Reply patch(const std::string& path, const json& body) {
    auto c = server_->client();
    return to_reply(c.Patch(path, body.dump(), "application/json"));
  }
  Reply post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    auto c = server_->client();
    return to_reply(c.Post(path, items));
  }

  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace qmtest
