// The process contract: health, shutdown, the parent-process watchdog and the speech event stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "routes.h"
#include "tts.h"
#include "wakeup.h"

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

// A descriptor that becomes readable when the process ends, or -1 where the system has none (then the watchdog
// looks every `interval`). Sets `gone` when there is no such process any more.
int watch_process(long pid, bool& gone) {
  gone = false;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  if (errno == ESRCH) gone = true;
#endif
  return -1;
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
  auto stop = std::make_shared<Wakeup>();
  auto thread = std::make_shared<std::thread>([&ctx, parent, sentinel, interval, stop] {
    // Asleep until the parent ends or the server stops; only a system without process descriptors looks again
    // and again.
    bool gone = false;
    int parent_fd = watch_process(parent, gone);
    while (!gone) {
      pollfd fds[2] = {{stop->fd(), POLLIN, 0}, {parent_fd, POLLIN, 0}};
      int n = ::poll(fds, parent_fd >= 0 ? 2 : 1, parent_fd >= 0 ? -1 : static_cast<int>(interval.count()));
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents || ctx.stopping) break;
      gone = parent_fd >= 0 ? fds[1].revents != 0 : (n == 0 && !process_alive(parent));
    }
    if (parent_fd >= 0) ::close(parent_fd);
    if (!gone || ctx.stopping) return;
    std::error_code err;
    if (ctx.watchdog_disabled) {
      std::cout << "INFO:     Parent process " << parent << " ended; watchdog disabled, keeping running" << std::endl;
      return;
    }
    if (fs::exists(sentinel, err)) {
      std::cout << "INFO:     Parent process " << parent << " ended; keep-running sentinel found, keeping running"
                << std::endl;
      return;
    }
    std::cout << "INFO:     Parent process " << parent << " ended; shutting down" << std::endl;
    ctx.request_shutdown();
  });
  ctx.on_shutdown([thread, stop] {
    stop->notify();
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

void stream_speak_events(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto sub = ctx.speak_events.subscribe();
  auto first = std::make_shared<bool>(true);
  serve_sse(
      ctx, req, res,
      [sub, first](std::string& out, std::chrono::milliseconds wait, std::stop_token stop) {
        if (*first) {
          // Sent at once, so a reader knows the stream is open before any speech happens.
          *first = false;
          out += sse_comment("connected");
          return true;
        }
        for (auto& ev : sub->wait(wait, stop)) out += sse_event(ev.name, ev.data);
        return true;
      },
      env_ms("QUILLMAR_SSE_HEARTBEAT_MS", std::chrono::seconds(15)),
      [&ctx, sub] { ctx.speak_events.unsubscribe(sub); });
}

// The first message carries the current revision and no kinds: a reader that connects again after a break cannot
// know what it missed, and refreshes everything it shows.
void stream_changes(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto seen = std::make_shared<std::uint64_t>(0);
  auto first = std::make_shared<bool>(true);
  serve_sse(
      ctx, req, res,
      [&ctx, seen, first](std::string& out, std::chrono::milliseconds wait, std::stop_token stop) {
        if (*first) {
          *first = false;
          *seen = ctx.changes.revision();
          out += sse_data({{"revision", *seen}, {"kinds", json::array()}});
          return true;
        }
        auto news = ctx.changes.wait_newer(*seen, wait, stop);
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
                                     "settings, mcp, and models when a download begins or ends or a model goes); "
                                     "\": ping\" comments keep it alive.",
                          .answers = {"200 text/event-stream", "503 too many open event streams (Retry-After)"}},
                 with_context(ctx, stream_changes));
}

}  // namespace qm
