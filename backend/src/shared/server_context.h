// The server context every route module receives: configuration, storage, the HTTP server and its route
// table, the speak events and the shutdown machinery.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "change_feed.h"
#include "db.h"
#include "../../../src/common/backend_port.h"  // shared with the shell
#include "event_bus.h"
#include "models_folder.h"
#include "route_table.h"
#include "stop_flag.h"
#include "wakeup.h"
#include "wire_server.h"

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kServerVersion = QUILLMAR_VERSION;
constexpr int kDefaultPort = quillmar::kBackendPort;

struct ServerConfig {
  fs::path data_dir;
  fs::path models_dir;           // QUILLMAR_MODELS_DIR, else <data_dir>/models
  std::string host = "127.0.0.1";
  int port = kDefaultPort;       // 0 picks a free port (tests)
  long parent_pid = 0;           // 0: no watchdog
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
  WireServer http;
  // Routes are registered here, never on `http` directly, so that /docs lists every one of them.
  RouteTable routes{http};
  Database db;
  EventBus speak_events;
  // What kinds of stored things changed (fed by every committed write of `db`), for /events/changes.
  ChangeFeed changes;
  // Background speech generation (generation_service.h); set up by the generation routes.
  std::shared_ptr<GenerationService> generations;

  // Set once shutdown begins; long-running streams and workers check it, and waits on its token end at once.
  StopFlag stopping;
  std::atomic<bool> watchdog_disabled{false};
  std::atomic<int> bound_port{0};
  // Workers held for long right now, by every kind below and by the recognitions (see HeldWorkers): the one bound
  // that leaves workers to lead the reception and answer /health and the screens.
  HeldWorkers held_workers;
  // Event streams open right now (capped, see serve_sse).
  std::atomic<int> open_streams{0};
  // Agents' speak calls waiting for their speech right now (capped, see the MCP speak tool).
  std::atomic<int> waiting_speak_calls{0};
  // Story exports being mixed right now (capped, see the export route).
  std::atomic<int> running_exports{0};
  // Set after a large request or answer (request_trim); the server then returns freed memory to the system.
  std::atomic<bool> trim_pending{false};
  // Wakes the server's chore thread (server_chores.h) when a stop or a trim is asked for.
  Wakeup chores;

  // Hooks run (in reverse order of registration) when the server stops, e.g. to cancel workers.
  void on_shutdown(std::function<void()> hook);
  // Asks the server to stop after the current answers are written. Safe from any thread, idempotent.
  void request_shutdown();
  // Asks for freed memory to go back to the system soon. Safe from any thread.
  void request_trim();

  fs::path path(const std::string& sub) const { return data_dir / sub; }

  // internal
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> shutdown_hooks;
};

}  // namespace qm
