// start_server, stop_server, restart_server and set_keep_server_running.
#include "server/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/http.h"
#include "server/sidecar.h"

namespace quillmar::server {

// Always the loopback address, even when the server listens with network access.
std::string server_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string port_conflict_error(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is already in use by another application. Close the other application or change the Quillmar port.";
}

void write_log_line(LogStream stream, const std::string& line) {
  std::string whole = line + "\n";
  FILE* f = stream == LogStream::Out ? stdout : stderr;
  std::fwrite(whole.data(), 1, whole.size(), f);
  std::fflush(f);
}

namespace {

// Connects to the loopback address only and dereferences host.system, so callers reach this only
// after checking it.
bool port_listens(const SupervisorHost& host, std::uint16_t port, const SupervisorSettings& settings) {
  return host.system->port_accepts("127.0.0.1:" + std::to_string(port), settings.port_probe_timeout);
}

// An absent folder leaves the stored one as it is, an empty string clears it, and anything else
// replaces it: nullopt keeps, "" forgets, "/m" sets "/m".
void apply_models_dir(ServerState& state, const std::optional<std::string>& models_dir) {
  if (!models_dir) return;
  if (models_dir->empty())
    state.models_dir.set(std::nullopt);
  else
    state.models_dir.set(*models_dir);
}

void stop_server_locked(const SupervisorHost& host, ServerState& state, const SupervisorSettings& settings);

std::string mode_text(bool remote) { return remote ? "with network access" : "on 127.0.0.1 only"; }

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Stops our server `pid` and waits until it no longer holds its port; one that does not let go in time is ended.
void stop_for_new_mode(const SupervisorHost& host, ServerState& state, std::uint32_t pid,
                       const SupervisorSettings& settings) {
  // stop_server_locked only sends the shutdown request when server_pid holds a value, so the pid
  // is put there first.
  state.server_pid.set(pid);
  stop_server_locked(host, state, settings);
  auto& table = *host.system->processes;
  const auto port = settings.server_port;
  // Asked of the system, not by connecting: a server busy shutting down may leave a connection unanswered.
  auto released_by = [&](std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto holders = table.listening_pids(port);
      // Released once the pid is no longer among the port's listeners, polled every
      // readiness_slice until the deadline.
      if (std::find(holders.begin(), holders.end(), pid) == holders.end()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(settings.readiness_slice);
    }
  };
  if (released_by(std::chrono::steady_clock::now() + settings.release_limit)) return;
  host.log(LogStream::Out, "quillmar-server (PID: " + std::to_string(pid) + ") still holds port " +
                               std::to_string(port) + ", ending it...");
  end_process_tree(table, pid, settings.terminate_grace);
  // The result is not checked here: after ending the tree, the call only waits up to
  // terminate_grace for the port to free.
  released_by(std::chrono::steady_clock::now() + settings.terminate_grace);
}

Result<std::string> start_server_locked(const SupervisorHost& host, ServerState& state, std::optional<bool> remote,
                                        std::optional<std::string> models_dir,
                                        const SupervisorSettings& settings) {
  auto out = [&](const std::string& line) { host.log(LogStream::Out, line); };
  apply_models_dir(state, models_dir);
  const bool wanted = remote.value_or(false);
  // Stored before any outcome, so a restart after a failed start still uses the mode asked for.
  state.remote.set(wanted);

  if (auto held = state.server_child.get()) {
    // A live sidecar of ours in the wanted mode is answered with directly, without probing the
    // port.
    if (!held->has_exited() && held->remote() == wanted) return server_address(settings.server_port);
    if (!held->has_exited() && host.system) {
      out("quillmar-server (PID: " + std::to_string(held->pid()) + ") runs " + mode_text(held->remote()) +
          "; starting it again " + mode_text(wanted));
      stop_for_new_mode(host, state, held->pid(), settings);
    }
    // A sidecar that has died is no server to answer with: forget it and look at the port afresh.
    state.server_child.with([&](std::shared_ptr<SidecarChild>& child) {
      // Cleared only while the slot still holds the handle read above; releasing it does not end
      // the process.
      if (child == held) child.reset();
    });
    state.server_pid.with([&](std::optional<std::uint32_t>& pid) {
      // The pid is forgotten only if it is this sidecar's.
      if (pid && *pid == held->pid()) pid.reset();
    });
  }

  if (!host.system) return Error{std::string("state not managed: ") + platform::Platform::kDisplayName};
  auto& table = host.system->processes;
  const auto port = settings.server_port;
  // Our own server left running by an earlier run listens as that run asked: in the other mode it starts again.
  if (port_listens(host, port, settings)) {
    // Ours is told by the listener's executable name; an empty address list gives no verdict, and
    // the server is left as it runs.
    if (auto pid = is_port_owned_by_server(*table, port)) {
      auto addresses = table->listening_addresses(*pid, port);
      if (!addresses.empty() && reachable_beyond_loopback(addresses) != wanted) {
        out("Found existing quillmar-server on port " + std::to_string(port) + " (PID: " + std::to_string(*pid) +
            ") listening on " + joined(addresses) + "; starting it again " + mode_text(wanted));
        stop_for_new_mode(host, state, *pid, settings);
      }
    }
  }
  // Probed again because the first pass may have stopped the server and freed the port.
  if (port_listens(host, port, settings)) {
    if (auto pid = is_port_owned_by_server(*table, port)) {
      out("Found existing quillmar-server on port " + std::to_string(port) + " (PID: " + std::to_string(*pid) +
          "), reusing it");
      // Adopting the pid lets a later stop send it the shutdown request; server_child stays empty,
      // as no handle was launched here.
      state.server_pid.set(*pid);
      return server_address(port);
    }
    out("Port " + std::to_string(port) + " in use by unknown process, checking if it's a Quillmar server...");
    // A foreign process giving a health reply of this backend's shape is reused, but its pid is
    // not stored, so stop_server never asks it to shut down.
    if (probe_server_health(*host.system->http, port, settings.health_probe_timeout)) {
      out("Health check passed \u2014 reusing external server on port " + std::to_string(port));
      return server_address(port);
    }
    return Error{port_conflict_error(port)};
  }

  const auto legacy = settings.legacy_port;
  // Only a quillmar process on the legacy port is ended; any other holder there is left alone, and
  // the launch goes on.
  if (port_listens(host, legacy, settings)) {
    if (auto pid = is_port_owned_by_server(*table, legacy)) {
      out("Found orphaned quillmar-server on legacy port " + std::to_string(legacy) + " (PID: " +
          std::to_string(*pid) + "), killing it...");
      end_process_tree(*table, *pid, settings.terminate_grace);
    }
  }

  std::this_thread::sleep_for(settings.pre_launch_pause);
  return launch_sidecar(host, state, wanted, std::move(models_dir), settings);
}

void stop_server_locked(const SupervisorHost& host, ServerState& state, const SupervisorSettings& settings) {
  auto out = [&](const std::string& line) { host.log(LogStream::Out, line); };
  // Both are taken, so a second stop finds nothing to do; with no pid stored, only the handle is
  // released and no request is sent.
  auto pid = state.server_pid.take();
  auto child = state.server_child.take();
  if (pid) {
    out("stop_server: Stopping server with PID: " + std::to_string(*pid));
    out("Sending graceful shutdown via HTTP...");
    http::Request request;
    request.method = "POST";
    request.url = server_address(settings.server_port) + "/shutdown";
    request.timeout = settings.shutdown_timeout;
    // Whatever the outcome, the server's watchdog does the rest.
    if (host.system) (void)host.system->http->send(request);
    out("Shutdown request sent (server watchdog will handle cleanup)");
  }
  child.reset();
}

}  // namespace

bool reachable_beyond_loopback(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) {
    return !(a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0);
  });
}

Result<std::string> start_server(const SupervisorHost& host, ServerState& state, std::optional<bool> remote,
                                 std::optional<std::string> models_dir, const SupervisorSettings& settings) {
  // Held for the whole body, readiness wait included, so a concurrent start, stop or restart waits
  // for it.
  std::lock_guard lock(state.supervisor_lock);
  return start_server_locked(host, state, remote, std::move(models_dir), settings);
}

void stop_server(const SupervisorHost& host, ServerState& state, const SupervisorSettings& settings) {
  std::lock_guard lock(state.supervisor_lock);
  stop_server_locked(host, state, settings);
}

Result<std::string> restart_server(const SupervisorHost& host, ServerState& state,
                                   std::optional<std::string> models_dir, const SupervisorSettings& settings) {
  std::lock_guard lock(state.supervisor_lock);
  host.log(LogStream::Out, "restart_server: stopping current server...");
  // The new folder is stored before the stop; the start below receives no folder of its own.
  apply_models_dir(state, models_dir);
  stop_server_locked(host, state, settings);
  host.log(LogStream::Out, "restart_server: waiting for port release...");
  // A fixed pause, not a check that the port was freed: a server still listening afterwards is
  // found by the start's port probes.
  std::this_thread::sleep_for(settings.restart_pause);
  host.log(LogStream::Out, "restart_server: starting server...");
  // The mode the page started the server with: a restart changes the folder, never the network access.
  return start_server_locked(host, state, state.remote.get(), std::nullopt, settings);
}

void set_keep_server_running(const SupervisorHost& host, ServerState& state, bool keep_running) {
  host.log(LogStream::Out, std::string("set_keep_server_running called with: ") + (keep_running ? "true" : "false"));
  // Only stored here; the routines in this file never read it.
  state.keep_running.set(keep_running);
}

}  // namespace quillmar::server
