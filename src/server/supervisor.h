#pragma once
// The backend supervisor: finds, reuses, launches, watches, stops and restarts the quillmar-server sidecar.
// Every routine here blocks its calling thread (the commands run on threads that may block).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/result.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "common/backend_port.h"
#include "server/server_state.h"

namespace quillmar::server {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kServerPort = kBackendPort;  // the backend's port on 127.0.0.1
inline constexpr std::uint16_t kLegacyServerPort = 8000;   // where an orphan of an older run may listen
inline constexpr std::chrono::milliseconds kPortProbeTimeout = 1s;
inline constexpr std::chrono::milliseconds kHealthProbeTimeout = 3s;
inline constexpr std::chrono::milliseconds kReadinessLimit = 120s;
inline constexpr std::chrono::milliseconds kReadinessSlice = 100ms;
inline constexpr std::chrono::milliseconds kPreLaunchPause = 200ms;
inline constexpr std::chrono::milliseconds kRestartPause = 1s;
inline constexpr std::chrono::milliseconds kShutdownTimeout = 2s;
// How long a server of ours that was asked to shut down (to start again in another mode) may take to free its
// port before it is ended.
inline constexpr std::chrono::milliseconds kReleaseLimit = 10s;
// SIGTERM first; whatever still runs after this gets SIGKILL (orphans on the legacy port, a sidecar that never
// became ready).
inline constexpr std::chrono::milliseconds kTerminateGrace = 2s;

inline constexpr const char* kSidecarName = "quillmar-server";
inline constexpr const char* kGpuSidecarName = "quillmar-server-cuda";
inline constexpr const char* kModelsDirVariable = "QUILLMAR_MODELS_DIR";
inline constexpr const char* kServerLogEvent = "server-log";

// The fixed values above; tests shorten the waits and move the ports.
struct SupervisorSettings {
  std::uint16_t server_port = kServerPort;
  std::uint16_t legacy_port = kLegacyServerPort;
  std::chrono::milliseconds port_probe_timeout = kPortProbeTimeout;
  std::chrono::milliseconds health_probe_timeout = kHealthProbeTimeout;
  std::chrono::milliseconds readiness_limit = kReadinessLimit;
  std::chrono::milliseconds readiness_slice = kReadinessSlice;
  std::chrono::milliseconds pre_launch_pause = kPreLaunchPause;
  std::chrono::milliseconds restart_pause = kRestartPause;
  std::chrono::milliseconds shutdown_timeout = kShutdownTimeout;
  std::chrono::milliseconds release_limit = kReleaseLimit;
  std::chrono::milliseconds terminate_grace = kTerminateGrace;
};

enum class LogStream { Out, Err };

// What the supervisor takes from the application: built from the App by host_from_app, or by tests directly.
struct SupervisorHost {
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // The folder of the running executable; the CPU build of the sidecar lies in it.
  std::function<Result<std::filesystem::path>()> executable_dir;
  std::string app_version;
  std::uint32_t own_pid = 0;
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  // Starts a task that may block for long and that nobody waits for.
  std::function<void(std::function<void()>)> spawn_detached;
  // One whole log line; by default stdout / stderr.
  std::function<void(LogStream, const std::string&)> log;
  // Processes, ports and HTTP: the application's platform object.
  platform::PlatformPtr system;
};

SupervisorHost host_from_app(const app::AppHandle& app);
void write_log_line(LogStream stream, const std::string& line);

// "http://127.0.0.1:{port}"
std::string server_address(std::uint16_t port);
// The error text of a port held by a process that is not a backend.
std::string port_conflict_error(std::uint16_t port);
// The error text when the sidecar's command cannot be formed (no executable folder).
extern const std::string kDevelopmentModeError;

// ---- commands ----
// start_server answers with a server of ours only when it listens as `remote` asks (absent: loopback only); one
// in the other mode is stopped and launched again. A foreign server is reused whatever it listens on. The mode is
// kept for restart_server.
Result<std::string> start_server(const SupervisorHost& host, ServerState& state, std::optional<bool> remote,
                                 std::optional<std::string> models_dir, const SupervisorSettings& settings = {});
void stop_server(const SupervisorHost& host, ServerState& state, const SupervisorSettings& settings = {});
Result<std::string> restart_server(const SupervisorHost& host, ServerState& state,
                                   std::optional<std::string> models_dir, const SupervisorSettings& settings = {});
void set_keep_server_running(const SupervisorHost& host, ServerState& state, bool keep_running);

// ---- pieces ----
// The launch half of start_server: command line, environment, spawn, readiness wait. The caller holds the
// supervisor lock.
Result<std::string> launch_sidecar(const SupervisorHost& host, ServerState& state, std::optional<bool> remote,
                                   std::optional<std::string> models_dir, const SupervisorSettings& settings);
// The sidecar's output after readiness, until the process has ended and its pipes are drained.
void forward_server_output(const SupervisorHost& host, std::shared_ptr<platform::ProcessEvents> events);

// The first process listening on `port` whose executable's name holds "quillmar" (any letter case).
std::optional<std::uint32_t> is_port_owned_by_server(platform::ProcessTable& table, std::uint16_t port);
// GET http://127.0.0.1:{port}/health answers 2xx with a health reply of this backend's shape.
bool probe_server_health(http::Client& client, std::uint16_t port,
                         std::chrono::milliseconds timeout = kHealthProbeTimeout);
// Whether a server listening on these local addresses can be reached from other machines.
bool reachable_beyond_loopback(const std::vector<std::string>& addresses);
// A JSON object with `status` "healthy" and booleans `model_loaded` and `gpu_available`.
bool is_health_response(const nlohmann::json& body);
// The process and its descendants get SIGTERM; what still runs after `grace` gets SIGKILL.
void end_process_tree(platform::ProcessTable& table, std::uint32_t pid, std::chrono::milliseconds grace);

}  // namespace quillmar::server
