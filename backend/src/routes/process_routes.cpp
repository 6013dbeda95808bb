// The process contract: health, shutdown, the parent-process watchdog and the speech event stream.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "routes.h"
#include "tts.h"

namespace qm {

namespace {

constexpr const char* kSentinelName = ".keep-running";

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv(name); v && *v) {
    try {
      long ms = std::stol(v);
      if (ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// kill(pid, 0) alone counts a zombie as alive, and a parent that died but was not yet reaped is gone for us.
bool process_alive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;  // no /proc: trust kill()
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

void start_watchdog(ServerContext& ctx) {
  auto sentinel = ctx.data_dir / kSentinelName;
  std::error_code ec;
  if (fs::exists(sentinel, ec)) {
    // Left by an earlier exit of the shell; only an exit that happens while we run may keep us alive.
    fs::remove(sentinel, ec);
    std::cout << "INFO:     Removed stale keep-running sentinel" << std::endl;
  }
  long parent = ctx.config.parent_pid;
  if (parent <= 0) return;
  std::cout << "INFO:     Watchdog: watching parent process " << parent << std::endl;
  auto interval = env_ms("QUILLMAR_WATCHDOG_INTERVAL_MS", std::chrono::seconds(1));
  auto thread = std::make_shared<std::thread>([&ctx, parent, sentinel, interval] {
    while (!ctx.stopping) {
      // Sleep in short slices so that shutdown is not held up by the poll interval.
      auto until = std::chrono::steady_clock::now() + interval;
      while (!ctx.stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ctx.stopping) return;
      if (process_alive(parent)) continue;
      std::error_code err;
      if (ctx.watchdog_disabled) {
        std::cout << "INFO:     Parent process " << parent << " ended; watchdog disabled, keeping running"
                  << std::endl;
        return;
      }
      if (fs::exists(sentinel, err)) {
        std::cout << "INFO:     Parent process " << parent << " ended; keep-running sentinel found, keeping running"
                  << std::endl;
        return;
      }
      std::cout << "INFO:     Parent process " << parent << " ended; shutting down" << std::endl;
      ctx.request_shutdown();
      return;
    }
  });
  ctx.on_shutdown([thread] {
    if (thread->joinable()) thread->join();
  });
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_health(ServerContext&, const httplib::Request&, httplib::Response& res) {
  send_json(res, {{"status", "healthy"},
                  {"model_loaded", tts::is_loaded()},
                  {"gpu_available", false},
                  {"backend_variant", "cpu"},
                  {"gpu_type", nullptr}});
}

void post_shutdown(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  send_json(res, {{"message", "Shutting down"}});
  // Stopping here still lets this answer be written: the server drains running connections before it exits.
  ctx.request_shutdown();
}

void disable_watchdog(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  ctx.watchdog_disabled = true;
  std::cout << "INFO:     Watchdog disabled" << std::endl;
  send_json(res, {{"message", "Watchdog disabled"}});
}

void stream_speak_events(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  auto sub = ctx.speak_events.subscribe();
  auto first = std::make_shared<bool>(true);
  serve_sse(
      ctx, res,
      [sub, first](std::string& out, std::chrono::milliseconds wait) {
        if (*first) {
          // Sent at once, so a reader knows the stream is open before any speech happens.
          *first = false;
          out += sse_comment("connected");
          return true;
        }
        for (auto& ev : sub->wait(wait)) out += sse_event(ev.name, ev.data);
        return true;
      },
      env_ms("QUILLMAR_SSE_HEARTBEAT_MS", std::chrono::seconds(15)), [&ctx, sub] { ctx.speak_events.unsubscribe(sub); });
}

// The first message carries the current revision and no kinds: a reader that connects again after a break cannot
// know what it missed, and refreshes everything it shows.
void stream_changes(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  auto seen = std::make_shared<std::uint64_t>(0);
  auto first = std::make_shared<bool>(true);
  serve_sse(
      ctx, res,
      [&ctx, seen, first](std::string& out, std::chrono::milliseconds wait) {
        if (*first) {
          *first = false;
          *seen = ctx.changes.revision();
          out += sse_data({{"revision", *seen}, {"kinds", json::array()}});
          return true;
        }
        auto news = ctx.changes.wait_newer(*seen, wait);
        if (!news) return true;
        *seen = news->revision;
        out += sse_data({{"revision", news->revision}, {"kinds", news->kinds}});
        return true;
      },
      env_ms("QUILLMAR_SSE_HEARTBEAT_MS", std::chrono::seconds(15)));
}

}  // namespace

void register_process_routes(ServerContext& ctx) {
  start_watchdog(ctx);

  ctx.routes.get(
      "/health",
      RouteDoc{.summary = "Liveness and what is loaded.",
               .answers = {"200 {status: \"healthy\", model_loaded, gpu_available, backend_variant, gpu_type}"}},
      with_context(ctx, get_health));
  ctx.routes.post("/shutdown", RouteDoc{.summary = "Stops the server after answering.", .answers = {"200 {message}"}},
                  with_context(ctx, post_shutdown));
  ctx.routes.post(
      "/watchdog/disable",
      RouteDoc{.summary = "Keeps the server running after its parent process ends.", .answers = {"200 {message}"}},
      with_context(ctx, disable_watchdog));
  ctx.routes.get("/events/speak",
                 RouteDoc{.summary = "Server-sent events of agent speech: speak-start {generation_id}, speak-end "
                                     "{generation_id, status}; \": ping\" comments keep it alive.",
                          .answers = {"200 text/event-stream", "503 too many open event streams (Retry-After)"}},
                 with_context(ctx, stream_speak_events));
  ctx.routes.get("/events/changes",
                 RouteDoc{.summary = "Server-sent events naming the kinds of stored things that changed: first "
                                     "{revision, kinds: []}, then {revision, kinds} after each committed change "
                                     "(kinds among profiles, generations, stories, captures, channels, effects, "
                                     "settings, mcp); \": ping\" comments keep it alive.",
                          .answers = {"200 text/event-stream", "503 too many open event streams (Retry-After)"}},
                 with_context(ctx, stream_changes));
}

}  // namespace qm
