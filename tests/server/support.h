#pragma once
// Shared pieces of the supervisor tests: a temporary app folder layout, a host that records what the supervisor
// logs and emits, settings with short waits on free loopback ports, and the scripted sidecar.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback.h"
#include "platform/linux/platform.h"
#include "server/supervisor.h"

namespace quillmar::server::testing {

namespace fs = std::filesystem;

// The real HTTP client, for probes of servers the tests start.
inline http::Client& real_http() {
  static const auto client = platform::linux_impl::make_http_client();
  return *client;
}
using namespace std::chrono_literals;

inline fs::path helper_binary() { return fs::path(QUILLMAR_BIN_DIR) / "quillmar-test-sidecar"; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-server-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct LogEntry {
  LogStream stream;
  std::string line;
};

// The application as the supervisor sees it: a data folder, an executable folder holding the scripted sidecar
// as "quillmar-server", and recorders for log lines, events and detached tasks.
struct TestApp {
  TempDir root;
  fs::path data_dir = root.path / "data" / "sh.quillmar.app";
  fs::path exe_dir = root.path / "bin";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<LogEntry> logs;
  std::vector<nlohmann::json> events;  // server-log payloads
  std::vector<std::thread> tasks;

  TestApp() {
    fs::create_directories(exe_dir);
    fs::create_symlink(helper_binary(), exe_dir / kSidecarName);
  }
  ~TestApp() {
    // Sidecars a test left running would keep their forwarding tasks alive: end them first.
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.rfind("launch-", 0) != 0) continue;
      int pid = std::atoi(name.c_str() + 7);
      std::error_code link_ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec);
      if (pid > 0 && !link_ec && exe.filename() == helper_binary().filename()) ::killpg(pid, SIGKILL);
    }
    std::vector<std::thread> pending;
    {
      std::lock_guard lock(mu);
      pending.swap(tasks);
    }
    for (auto& t : pending)
      if (t.joinable()) t.join();
  }

  // The data folder is created by the launch; the script goes into it first.
  void script(const std::string& text) { write_file(data_dir / "script", text); }

  SupervisorHost host() {
    SupervisorHost h;
    h.app_data_dir = [this]() -> Result<fs::path> { return data_dir; };
    h.executable_dir = [this]() -> Result<fs::path> { return exe_dir; };
    h.app_version = "0.5.0";
    h.own_pid = static_cast<std::uint32_t>(::getpid());
    h.emit = [this](const std::string& event, const nlohmann::json& payload) {
      if (event != kServerLogEvent) return;
      std::lock_guard lock(mu);
      events.push_back(payload);
      cv.notify_all();
    };
    h.spawn_detached = [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      tasks.emplace_back(std::move(task));
    };
    h.log = [this](LogStream s, const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back({s, line});
    };
    // The helper programs are real processes: the machine's own platform starts and finds them.
    h.system = platform::linux_impl::make_platform();
    return h;
  }

  std::vector<std::string> lines(LogStream s) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : logs)
      if (e.stream == s) out.push_back(e.line);
    return out;
  }
  bool logged(LogStream s, const std::string& line) {
    auto all = lines(s);
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<nlohmann::json> events_snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= count; });
  }

  // One record per start of the scripted sidecar.
  std::vector<nlohmann::json> launches() {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.rfind("launch-", 0) == 0) out.push_back(nlohmann::json::parse(read_file(it->path())));
    }
    return out;
  }
};

// Short waits, ports nobody uses, the machine's /proc.
inline SupervisorSettings fast_settings() {
  SupervisorSettings s;
  s.server_port = fakes::free_loopback_port();
  s.legacy_port = fakes::free_loopback_port();
  s.port_probe_timeout = 500ms;
  s.health_probe_timeout = 1s;
  s.readiness_limit = 30s;
  s.readiness_slice = 20ms;
  s.pre_launch_pause = 1ms;
  s.restart_pause = 1ms;
  s.shutdown_timeout = 1s;
  s.release_limit = 300ms;
  s.terminate_grace = 300ms;
  return s;
}

inline bool process_alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline bool wait_until_dead(std::uint32_t pid, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace quillmar::server::testing
