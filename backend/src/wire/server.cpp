#include "server.h"

#include <algorithm>
#include <csignal>
#include <malloc.h>
#include <sys/resource.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "wire_rules.h"
#include "wire_server.h"
#include "routes.h"
#include "server_chores.h"
#include "../../../src/common/http_reasons.h"  // shared with the shell
#include "storage_sweep.h"

namespace qm {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

namespace {

std::atomic<int> g_signal{0};
std::atomic<Wakeup*> g_chores{nullptr};

void on_signal(int sig) {
  g_signal = sig;
  if (Wakeup* chores = g_chores.load()) chores->notify();
}

const char* reason_phrase(int status) { return quillmar::http_reason_phrase(status); }

void set_up_wire(ServerContext& ctx) {
  WireRules rules;
  rules.check_host = ctx.config.host != "0.0.0.0";
  rules.spill_folder = ctx.data_dir;
  rules.logger = [&ctx](const httplib::Request& req, const httplib::Response& res) {
    // An answer sent in place has left its body for a provider of its length (as a file answer has, which costs a
    // trim for nothing, at most once a second).
    if (req.body.size() + std::max(res.body.size(), res.content_length_) >= kLargeExchangeBytes) ctx.request_trim();
    std::ostringstream line;
    line << "INFO:     " << req.remote_addr << ":" << req.remote_port << " - \"" << req.method << " " << req.target
         << " " << (req.version.empty() ? "HTTP/1.1" : req.version) << "\" " << res.status << " " << reason_phrase(res.status) << "\n";
    std::cout << line.str() << std::flush;
  };
  install_wire_rules(ctx.http, ctx.routes, std::move(rules));
}

// The HTTP library listens with a backlog of 5, fixed when it was compiled: a burst of new connections (agents and
// scripts starting at once) overflows it, the kernel drops their handshakes and each client tries again only a
// second later. Listening again on the bound socket sets the queue to the system's usual size.
void widen_backlog(socket_t sock) {
  int accepting = 0;
  socklen_t len = sizeof(accepting);
  if (sock == INVALID_SOCKET || getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting ||
      ::listen(sock, SOMAXCONN) != 0)
    std::cerr << "WARNING:  could not widen the listen backlog; bursts of new connections may wait" << std::endl;
}

// A desktop session starts programs with a soft limit of 1024 open files; every client connection takes one. The
// server waits on its sockets with epoll and poll only (never select), so it may go up to the hard limit; a few
// thousand are enough for its connection cap (wire_server.h) and keep programs it starts from inheriting more.
void raise_open_files_limit() {
  constexpr rlim_t kWanted = 8192;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kWanted) return;
  files.rlim_cur = std::min(kWanted, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int run_server(const ServerConfig& config) {
  // Each worker thread would otherwise get an allocator arena of its own and keep that arena's peak for the rest
  // of the run; a few shared arenas keep the memory of a busy minute from staying resident afterwards.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // Large blocks (bodies, decoded audio, archives) are mapped on their own and go back to the system when freed.
  // Left to itself, the allocator raises this threshold to the largest block freed so far, after which blocks of
  // megabytes are carved from the arenas, whose freed pages stay resident: each burst of large requests left the
  // server larger than the one before.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeExchangeBytes));
  raise_open_files_limit();
  ignore_sigpipe();
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  std::unique_ptr<ServerContext> ctx;
  try {
    ctx = std::make_unique<ServerContext>(config);
    // Before any route or worker can write: what is unreferenced now is a leftover of a killed run.
    if (size_t removed = sweep_leftovers(*ctx))
      std::cout << "INFO:     Removed " << removed << " leftover files of an interrupted run" << std::endl;
    set_up_wire(*ctx);
    register_all_routes(*ctx);
  } catch (const std::exception& e) {
    std::cerr << "ERROR:    start-up failed: " << e.what() << std::endl;
    return 1;
  }

  // SO_REUSEADDR only: a restart must bind over connections of the previous run still in TIME_WAIT, but no
  // second server may ever share a listening port with us (the library's default, SO_REUSEPORT, would allow that).
  // The hook also notes the socket, so its backlog can be widened once it listens.
  auto listening = std::make_shared<std::atomic<socket_t>>(INVALID_SOCKET);
  ctx->http.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    listening->store(sock);
  });

  int port = config.port;
  if (port == 0) {
    port = ctx->http.bind_to_any_port(config.host);
    if (port <= 0) port = -1;
  } else if (!ctx->http.bind_to_port(config.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "ERROR:    [Errno 98] error while attempting to bind on address ('" << config.host << "', "
              << config.port << "): address already in use" << std::endl;
    return 1;
  }
  ctx->bound_port = port;
  widen_backlog(listening->load());

  std::cout << "INFO:     Started server process [" << ::getpid() << "]\n"
            << "INFO:     Waiting for application startup.\n"
            << "INFO:     Application startup complete.\n"
            << "INFO:     Uvicorn running on http://" << config.host << ":" << port << " (Press CTRL+C to quit)"
            << std::endl;

  // Signals only set a flag and wake this thread, which turns them (and shutdown requests that raced the start of
  // listening) into an orderly stop. It also hands memory freed after large uploads and answers back to the
  // system, at most once a second. It sleeps until one of these is asked for.
  std::atomic<bool> listen_done{false};
  g_chores = &ctx->chores;
  if (g_signal) ctx->chores.notify();  // a signal that came before the line above
  std::thread chores([&] {
    run_server_chores(ctx->chores, {
        .finished = [&] { return listen_done.load(); },
        .stop_wanted = [&] { return g_signal || ctx->stopping; },
        .stop = [&] {
          ctx->stopping = true;
          ctx->http.stop();
        },
        .trim_wanted = [&] { return ctx->trim_pending.load(); },
        .trim = [&] {
          ctx->trim_pending = false;
          malloc_trim(0);
        },
    });
  });

  ctx->http.listen_after_bind();
  ctx->stopping = true;
  listen_done = true;
  ctx->chores.notify();
  chores.join();
  g_chores = nullptr;

  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(ctx->hooks_mutex);
    hooks = ctx->shutdown_hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      std::cerr << "ERROR:    shutdown hook failed: " << e.what() << std::endl;
    }
  }
  std::cout << "INFO:     Shutting down\nINFO:     Application shutdown complete." << std::endl;
  return 0;
}

}  // namespace qm
