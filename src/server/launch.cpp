// Starting the sidecar: data folder, CPU or GPU build, command line, spawn, and the wait for its ready line.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "server/sidecar.h"
#include "server/supervisor.h"
#include "server/text.h"

namespace quillmar::server {

namespace fs = std::filesystem;

// The port in this text is kServerPort, fixed at static initialisation, not settings.server_port.
const std::string kDevelopmentModeError =
    "Failed to start server. The quillmar-server binary could not be located beside the application. "
    "In development, run the backend's development server in a separate terminal "
    "(quillmar-server --port " + std::to_string(kServerPort) + ") and reload the app.";

namespace {

const std::string kRule(65, '=');
// Matched as case-sensitive substrings on both stdout and stderr lines.
constexpr const char* kReadyMarkers[] = {"Uvicorn running", "Application startup complete"};
// Case-sensitive: a line holding only "error" in lower case is not collected.
constexpr const char* kErrorMarkers[] = {"ERROR", "Error", "Failed"};

bool contains_any(const std::string& text, const auto& markers) {
  for (const char* m : markers)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

// The last white-space separated word of the version run's standard output ("" when there is none).
std::string reported_version(const std::string& out) {
  std::string text = trim(decode_utf8_lossy(out));
  auto end = text.size();
  // For "quillmar-server 1.2.3\n" the trimmed text has its last separator at index 15, so "1.2.3"
  // is returned; text with no separator comes back whole, and empty stays empty.
  auto start = text.find_last_of(" \t\r\n\v\f");
  return start == std::string::npos ? text : text.substr(start + 1, end - start - 1);
}

// A default-built value (gpu false, empty paths) means the bundled CPU build.
struct Build {
  bool gpu = false;
  fs::path program;
  fs::path folder;
};

// Chooses the GPU build when it is installed and reports exactly the application's version.
Build choose_build(const SupervisorHost& host, const fs::path& data_dir) {
  auto out = [&](const std::string& line) { host.log(LogStream::Out, line); };
  fs::path cuda_dir = data_dir / "backends" / "cuda";
  fs::path cuda_exe = cuda_dir / kGpuSidecarName;
  std::error_code ec;
  // The error_code overload means an unreadable folder counts as no CUDA backend instead of
  // throwing.
  if (!fs::exists(cuda_exe, ec)) {
    out("No CUDA backend found, using bundled CPU binary");
    return {};
  }
  out("Found CUDA backend at " + cuda_dir.string());
  // RunProcess has no time-out, so a version run that never ends blocks the launch here.
  auto run = host.system->run({cuda_exe, {"--version"}, cuda_dir, {}});
  if (!run) {
    out("Failed to check CUDA binary version: " + run.message() + ". Falling back to CPU.");
    return {};
  }
  std::string version = reported_version(run->out);
  // An exact string match: "v1.2.3" against "1.2.3" falls back to the CPU build.
  if (version == host.app_version) {
    out("CUDA binary version " + version + " matches app version");
    return {true, cuda_exe, cuda_dir};
  }
  out("CUDA binary version mismatch: binary=" + version + ", app=" + host.app_version + ". Falling back to CPU.");
  return {};
}

// The outcome of a launch that did not become ready: its process group is ended (a time-out may leave it
// running, an early end may leave what it started) and the state no longer holds it.
void discard_child(ServerState& state, const std::shared_ptr<SidecarChild>& child,
                   const SupervisorSettings& settings) {
  child->end_process_group(settings.terminate_grace);
  state.server_child.with([&](std::shared_ptr<SidecarChild>& held) {
    // The state is cleared only if it still holds this child; a handle stored by a later launch
    // stays untouched.
    if (held == child) held.reset();
  });
  state.server_pid.with([&](std::optional<std::uint32_t>& pid) {
    if (pid && *pid == child->pid()) pid.reset();
  });
}

nlohmann::json log_payload(const char* stream, const std::string& text) {
  // Trailing white space is trimmed only for the page payload, not for the log line.
  return nlohmann::json{{"stream", stream}, {"line", trim_end(text)}};
}

}  // namespace

Result<std::string> launch_sidecar(const SupervisorHost& host, ServerState& state, std::optional<bool> remote,
                                   std::optional<std::string> models_dir, const SupervisorSettings& settings) {
  auto out = [&](const std::string& line) { host.log(LogStream::Out, line); };
  auto err = [&](const std::string& line) { host.log(LogStream::Err, line); };
  bool remote_mode = remote.value_or(false);

  auto data_dir = host.app_data_dir();
  if (!data_dir) return Error{"Failed to get app data dir: " + data_dir.message()};
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return Error{"Failed to create data dir: " + ec.message()};

  out(kRule);
  out("Starting quillmar-server sidecar");
  out("Data directory: " + data_dir->string());
  out(std::string("Remote mode: ") + (remote_mode ? "true" : "false"));

  // The GPU check, including its version run, happens before the executable folder is checked.
  Build build = choose_build(host, *data_dir);

  // The CPU build's command is formed on both paths, so a missing executable folder fails either way.
  auto exe_dir = host.executable_dir();
  if (!exe_dir) {
    err("Failed to get sidecar: " + exe_dir.message());
    return Error{kDevelopmentModeError};
  }
  out("Sidecar command created successfully");

  std::string data_dir_text = data_dir->string();
  // Checked after the folder was already created, so a non-UTF-8 path fails with the folder left
  // in place.
  if (!is_valid_utf8(data_dir_text)) return Error{"Invalid data dir path"};

  std::string port_text = std::to_string(settings.server_port);
  std::string pid_text = std::to_string(host.own_pid);

  // An explicit models_dir wins over the stored one, and the stored value is not updated.
  std::optional<std::string> effective_models = models_dir;
  if (!effective_models) effective_models = state.models_dir.get();
  if (effective_models) out("Custom models directory: " + *effective_models);

  platform::Command command;
  command.args = {"--data-dir", data_dir_text, "--port", port_text, "--parent-pid", pid_text};
  if (remote_mode) {
    command.args.push_back("--host");
    // Remote mode makes the sidecar listen on every IPv4 interface instead of its default.
    command.args.push_back("0.0.0.0");
  }
  if (effective_models) command.env.emplace_back(kModelsDirVariable, *effective_models);
  if (build.gpu) {
    out("Launching CUDA backend: " + build.program.string() + " (cwd: " + build.folder.string() + ")");
    command.program = build.program;
    command.cwd = build.folder;
  } else {
    command.program = *exe_dir / kSidecarName;
    out("Spawning server process...");
  }

  auto spawned = host.system->spawn(command);
  if (!spawned) {
    err("Failed to spawn server process: " + spawned.message());
    err("This could be due to:");
    err("  - Missing or corrupted binary");
    err("  - Missing execute permissions");
    err("  - Code signing issues on macOS");
    err("  - Missing dependencies");
    return Error{"Failed to spawn: " + spawned.message()};
  }

  out("Server process spawned, waiting for ready signal...");
  out(kRule);
  auto child = std::make_shared<SidecarChild>(spawned->child, remote_mode);
  auto events = spawned->events;
  // The pid is published before readiness, so the state names the child during the whole wait.
  state.server_pid.set(child->pid());
  // The handle held before, if any, is released; its process is left alone.
  state.server_child.exchange(child);

  std::vector<std::string> collected_errors;
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The limit is checked only between receives, so the wait can run past it by up to one
    // readiness_slice.
    if (std::chrono::steady_clock::now() - started > settings.readiness_limit) {
      err("Server startup timeout after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.readiness_limit).count()) +
          " seconds");
      if (!collected_errors.empty()) {
        err("Collected error output:");
        for (const auto& line : collected_errors) err("  " + line);
      }
      events->close();
      discard_child(state, child, settings);
      return Error{"Server startup timeout - check Console.app for detailed logs"};
    }

    RecvStatus status = RecvStatus::Timeout;
    auto event = events->recv_for(settings.readiness_slice, &status);
    // Closed means the process ended and its pipes were drained without a ready line.
    if (status == RecvStatus::Closed) {
      err("Server process ended unexpectedly during startup!");
      err("The server binary may have crashed or exited with an error.");
      err("Check Console.app logs for more details (search for 'quillmar')");
      events->close();
      discard_child(state, child, settings);
      return Error{"Server process ended unexpectedly"};
    }
    // A receive that timed out yields no event; the loop goes back to the limit check.
    if (!event) continue;

    bool ready = false;
    // Error and Terminated events are skipped here; the channel closing after the process ends is
    // what ends the wait.
    if (event->kind == platform::ProcessEventKind::Stdout) {
      std::string text = decode_utf8_lossy(event->data);
      out("Server output: " + text);
      host.emit(kServerLogEvent, log_payload("stdout", text));
      ready = contains_any(text, kReadyMarkers);
    } else if (event->kind == platform::ProcessEventKind::Stderr) {
      std::string text = decode_utf8_lossy(event->data);
      err("Server: " + text);
      host.emit(kServerLogEvent, log_payload("stderr", text));
      // Only stderr lines with an error marker are kept, and they are shown only when startup
      // times out.
      if (contains_any(text, kErrorMarkers)) collected_errors.push_back(text);
      ready = contains_any(text, kReadyMarkers);
    }
    if (ready) {
      out("Server is ready!");
      // host and events are captured by value, so the forwarder does not depend on the caller's
      // objects, and it drains the output for the rest of the process's life.
      host.spawn_detached([host, events] { forward_server_output(host, events); });
      return server_address(settings.server_port);
    }
  }
}

void forward_server_output(const SupervisorHost& host, std::shared_ptr<platform::ProcessEvents> events) {
  // recv blocks until the next event and returns none once the channel has closed; Error and
  // Terminated events pass without a log line.
  while (auto event = events->recv()) {
    if (event->kind == platform::ProcessEventKind::Stdout) {
      std::string text = decode_utf8_lossy(event->data);
      host.log(LogStream::Out, "Server: " + text);
      host.emit(kServerLogEvent, log_payload("stdout", text));
    } else if (event->kind == platform::ProcessEventKind::Stderr) {
      std::string text = decode_utf8_lossy(event->data);
      host.log(LogStream::Err, "Server error: " + text);
      host.emit(kServerLogEvent, log_payload("stderr", text));
    }
  }
  events->close();
}

}  // namespace quillmar::server
