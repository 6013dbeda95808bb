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

#include "disk_space.h"
#include "http_edge.h"
#include "json_limits.h"
#include "wire_server.h"
#include "routes.h"
#include "server_chores.h"
#include "../../../src/common/http_reasons.h"  // shared with the shell
#include "storage_sweep.h"

namespace qm {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// ---- wire rules ------------------------------------------------------------------------------------------

namespace {

std::atomic<int> g_signal{0};
std::atomic<Wakeup*> g_chores{nullptr};

void on_signal(int sig) {
  g_signal = sig;
  if (Wakeup* chores = g_chores.load()) chores->notify();
}

const char* reason_phrase(int status) { return quillmar::http_reason_phrase(status); }

void install_wire_rules(ServerContext& ctx) {
  auto& http = ctx.http;
  EdgeRules rules;
  rules.check_host = ctx.config.host != "0.0.0.0";
  const RouteTable* routes = &ctx.routes;
  // The requests answered before their body: the reception hands them to a worker as soon as their head is in.
  http.set_answers_from_head([rules, routes](const httplib::Request& req) {
    if (req.method == "OPTIONS" || check_edge(rules, req)) return true;
    const RouteEntry* route = routes->find(req.method, req.path);
    return announces_body(req) && (!route || check_route_body(req, takes_upload(*route)));
  });
  // The reception gathers no more of a body than its route takes; larger ones are kept beside the uploads.
  http.set_body_limit([routes](const httplib::Request& req) {
    const RouteEntry* route = routes->find(req.method, req.path);
    return route && is_upload(req, takes_upload(*route)) ? kMaxUploadBytes : kMaxJsonBodyBytes;
  });
  http.set_spill_folder(ctx.data_dir);
  http.set_pre_routing_handler([rules, routes](const httplib::Request& req, httplib::Response& res) {
    auto refusal = check_edge(rules, req);
    const RouteEntry* route = refusal || req.method == "OPTIONS" ? nullptr : routes->find(req.method, req.path);
    // No route reads the body it does not take: the library would buffer the whole of it before its 404. Nor one
    // larger than it takes: only uploads are streamed to a file, every other body is held whole to be read.
    if (!refusal && !route && req.method != "OPTIONS" && announces_body(req))
      refusal = Refusal{404, reason_phrase(404)};
    if (!refusal && route) refusal = check_route_body(req, takes_upload(*route));
    if (refusal) {
      if (std::string origin = req.get_header_value("Origin"); !origin.empty() && allowed_origin(origin))
        res.set_header("Access-Control-Allow-Origin", origin);
      refuse_and_close(res, refusal->status, refusal->detail);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body without Content-Length is stopped at what its route takes while it streams.
    if (route) limit_unframed_body(is_upload(req, takes_upload(*route)) ? kMaxUploadBytes : kMaxJsonBodyBytes);
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Accept, Range, Cache-Control, Last-Event-ID");
    res.set_header("Access-Control-Max-Age", "600");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Expose-Headers", "Content-Disposition, Content-Length");
      res.set_header("Vary", "Origin");
    }
    send_body_in_place(req, res);
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse([routes](const httplib::Request& req,
                                                                       httplib::Response& res) {
    // Reading the body failed on one of the connection's bounds, or on framing it cannot read as the library
    // does; the rest of the body is never read.
    if (BodyFault fault = current_body_fault(); fault != BodyFault::none) {
      const bool large = fault == BodyFault::too_large, malformed = fault == BodyFault::malformed;
      const int status = large ? 413 : malformed ? 400 : 408;
      const std::string what = malformed ? "malformed chunked framing"
                               : !large  ? "body not received in time"
                               : current_body_limit() == kMaxJsonBodyBytes ? too_large_text()
                                                                          : upload_too_large_text();
      const RouteEntry* route = routes->find(req.method, req.path);
      if (route && route->body_refusal)
        route->body_refusal(res, status, what);
      else
        send_error(res, status, large       ? "Request body too large: " + what
                                : malformed ? "Request body refused: " + what
                                            : "Request " + what);
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!res.body.empty() || res.content_provider_ || res.status < 400)
      return httplib::Server::HandlerResponse::Unhandled;
    const char* reason = reason_phrase(res.status);
    send_error(res, res.status, *reason ? reason : "Error");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const HttpError& e) {
      send_error(res, e.status, e.detail);
    } catch (const std::exception& e) {
      std::cerr << "ERROR:    " << req.method << " " << req.path << " failed: " << e.what() << std::endl;
      // A full disk is no fault of the request nor of the server: the same request goes through once there is room.
      if (disk_full(e))
        send_error(res, kDiskFullStatus, kDiskFullText);
      else
        send_error(res, 500, std::string("Internal error: ") + e.what());
    } catch (...) {
      std::cerr << "ERROR:    " << req.method << " " << req.path << " failed" << std::endl;
      send_error(res, 500, "Internal error");
    }
  });
  http.set_logger([&ctx](const httplib::Request& req, const httplib::Response& res) {
    // An answer sent in place has left its body for a provider of its length (as a file answer has, which costs a
    // trim for nothing, at most once a second).
    if (req.body.size() + std::max(res.body.size(), res.content_length_) >= kLargeExchangeBytes) ctx.request_trim();
    std::ostringstream line;
    line << "INFO:     " << req.remote_addr << ":" << req.remote_port << " - \"" << req.method << " " << req.target
         << " HTTP/1.1\" " << res.status << " " << reason_phrase(res.status) << "\n";
    std::cout << line.str() << std::flush;
  });
  // Headers and body go out in separate writes; without this, Nagle's algorithm meets the client's delayed ACK
  // and every small answer waits ~40 ms.
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(kMaxUploadBytes);
  http.set_keep_alive_max_count(1000);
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
    install_wire_rules(*ctx);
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
