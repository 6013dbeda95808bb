#pragma once
// What happens to the backend when the app ends. The shell never ends the backend: it either tells it to keep
// running (the `.keep-running` sentinel first, then POST /watchdog/disable) or lets its watchdog end it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/builder.h"
#include "platform/http.h"
#include "common/backend_port.h"
#include "server/server_state.h"

namespace quillmar::shell {

inline constexpr std::chrono::milliseconds kWatchdogRequestTimeout{2000};
inline constexpr const char* kKeepRunningSentinel = ".keep-running";

struct ExitConfig {
  std::string watchdog_url = "http://127.0.0.1:" + std::to_string(kBackendPort) + "/watchdog/disable";
  std::chrono::milliseconds timeout = kWatchdogRequestTimeout;
};

// The Exit step itself, on explicit inputs. `client` is the platform's HTTP client; without one the watchdog request
// is reported as failed.
void handle_exit(ServerState& state, const std::optional<std::filesystem::path>& app_data_dir, http::Client* client,
                 const ExitConfig& config = {});

// The run-event handler installed by main.
void handle_run_event(const app::AppHandle& app, const app::RunEvent& event, const ExitConfig& config = {});

}  // namespace quillmar::shell
