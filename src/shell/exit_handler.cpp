/*
 * Handles the app's end-of-run step for the backend. On Exit, the platform's clipboard is first
 * told to outlive the process. Then `handle_exit` reads the server state, and only when the
 * backend is to keep running does it write the sentinel file and post to the watchdog URL. Each
 * failure along the way is logged, the next step still runs, and nothing is returned to the
 * caller.
 */
#include "shell/exit_handler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "platform/http.h"
#include "platform/platform.h"

namespace quillmar::shell {
namespace {

// Writes the whole file; answers the system's error text on failure.
std::optional<std::string> write_sentinel(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // errno is read here for a failed open; a failed write or flush only shows once `close` has
  // pushed the byte out, hence the second check below.
  if (!out) return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
  out << '1';
  out.close();
  if (!out) return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
  return std::nullopt;
}

}  // namespace

void handle_exit(ServerState& state, const std::optional<std::filesystem::path>& app_data_dir, http::Client* client,
                 const ExitConfig& config) {
  bool keep_running = state.keep_running.get();
  // has_pid is only logged; it does not change which path is taken.
  bool has_pid = state.server_pid.get().has_value();
  std::cout << "RunEvent::Exit \u2014 keep_running=" << (keep_running ? "true" : "false")
            << ", has_pid=" << (has_pid ? "true" : "false") << std::endl;
  if (!keep_running) {
    std::cout << "RunEvent::Exit - server will self-terminate via watchdog" << std::endl;
    return;
  }
  std::cout << "Keep server running: disabling watchdog..." << std::endl;
  // Without a data directory the sentinel goes to the current directory.
  std::filesystem::path sentinel = app_data_dir.value_or(std::filesystem::path()) / kKeepRunningSentinel;
  // A failed sentinel write does not stop the watchdog request that follows.
  if (auto err = write_sentinel(sentinel)) {
    std::cerr << "Failed to write keep-running sentinel: " << *err << std::endl;
  } else {
    std::cout << "Wrote keep-running sentinel to " << sentinel.string() << std::endl;
  }
  http::Request request;
  request.method = "POST";
  request.url = config.watchdog_url;
  request.timeout = config.timeout;
  // Without a client the same error result is built by hand, so both cases end in the one report
  // below.
  auto reply = client ? client->send(request)
                      : Result<http::Response>(
                            Error{std::string("state not managed: ") + platform::Platform::kDisplayName});
  if (reply) {
    std::cout << "Watchdog disable response: " << reply->status << " " << reply->reason << std::endl;
  } else {
    std::cerr << "Failed to disable watchdog: " << reply.message() << std::endl;
  }
}

void handle_run_event(const app::AppHandle& app, const app::RunEvent& event, const ExitConfig& config) {
  switch (event.kind) {
    // ExitRequested is only logged; nothing here holds the exit back.
    case app::RunEventKind::ExitRequested:
      std::cout << "RunEvent::ExitRequested received" << std::endl;
      break;
    case app::RunEventKind::Exit: {
      auto system = app->state<platform::Platform>();
      // The clipboard this process still owns (after a restore) outlives it.
      if (system && system->clipboard) system->clipboard->keep_after_exit();
      auto state = app->state<ServerState>();
      // Exit cannot go on without the server state: all output is flushed and the process aborts
      // instead of returning.
      if (!state) {
        std::cerr << "state not managed: " << ServerState::kDisplayName << std::endl;
        std::fflush(nullptr);
        std::abort();
      }
      handle_exit(*state, app->app_data_dir(), system ? system->http.get() : nullptr, config);
      break;
    }
  }
}

}  // namespace quillmar::shell
