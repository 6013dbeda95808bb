// The sidecar launch: command line, environment, GPU build choice, readiness from the output lines, and what a
// launch that never becomes ready leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/sidecar.h"
#include "support.h"

namespace quillmar::server {
namespace {

using namespace testing;
using nlohmann::json;

// One readiness scenario: the script the fake sidecar runs, the exact error start_server must
// return (none means success), the server-log payloads expected while waiting, and standard-error
// lines that must appear in the log.
struct ReadinessCase {
  const char* what;
  std::string script;
  std::optional<std::string> error;          // none: ready
  std::vector<json> events;                  // server-log payloads seen while waiting, in order
  std::vector<std::string> stderr_lines;     // among the supervisor's standard-error lines
};

// The payload expected for one sidecar line: the stream name and the line text.
json out_line(const std::string& l) { return {{"stream", "stdout"}, {"line", l}}; }
json err_line(const std::string& l) { return {{"stream", "stderr"}, {"line", l}}; }

// The exact messages start_server returns for a sidecar that exits before it is ready and for a
// wait that runs out.
const std::string kEnded = "Server process ended unexpectedly";
const std::string kTimeout = "Server startup timeout - check Console.app for detailed logs";

// Taken together, the cases say these things. "Application startup complete" and "Uvicorn running"
// both count as ready on either stream, and the match is case-sensitive: the lower-case line
// followed by exit 0 ends as kEnded. A line that holds both an error word and a marker is still
// ready. On timeout, only lines that look like errors ("ERROR:", "Failed") are listed under
// "Collected error output:", and "just noise" is not. Invalid bytes are replaced rather than
// dropped. Trailing spaces, tabs and carriage returns are removed from the event and do not stop a
// marker from matching.
TEST(Readiness, OutcomesByTheSidecarsOutput) {
  const ReadinessCase cases[] = {
      {"ready on stdout", "out booting\nout INFO: Application startup complete.\nhang\n", std::nullopt,
       {out_line("booting"), out_line("INFO: Application startup complete.")}, {}},
      {"ready on stderr", "err INFO:     Uvicorn running on http://127.0.0.1:1\nhang\n", std::nullopt,
       {err_line("INFO:     Uvicorn running on http://127.0.0.1:1")}, {"Server: INFO:     Uvicorn running on http://127.0.0.1:1"}},
      {"error marker and ready marker in one line", "err Failed once; Application startup complete\nhang\n",
       std::nullopt, {err_line("Failed once; Application startup complete")}, {}},
      {"marker in other letter case", "out application startup complete\nexit 0\n", kEnded,
       {out_line("application startup complete")},
       {"Server process ended unexpectedly during startup!",
        "The server binary may have crashed or exited with an error.",
        "Check Console.app logs for more details (search for 'quillmar')"}},
      {"early exit after error output", "err Error: cannot load model\nexit 3\n", kEnded,
       {err_line("Error: cannot load model")}, {"Server: Error: cannot load model"}},
      {"exit without output", "exit 0\n", kEnded, {}, {"Server process ended unexpectedly during startup!"}},
      {"silence", "hang\n", kTimeout, {}, {"Server startup timeout after 1 seconds"}},
      {"error lines, then silence", "err ERROR: one\nerr just noise\nerr Failed two\nhang\n", kTimeout,
       {err_line("ERROR: one"), err_line("just noise"), err_line("Failed two")},
       {"Collected error output:", "  ERROR: one", "  Failed two"}},
      {"silent and deaf to SIGTERM", "ignore-term\nhang\n", kTimeout, {}, {}},
      {"invalid UTF-8 is replaced, not dropped", "rawout 48ff690a\nout Application startup complete\nhang\n",
       std::nullopt, {out_line("H\xEF\xBF\xBDi"), out_line("Application startup complete")}, {}},
      {"trailing white space leaves the event, not the marker test",
       "rawout 68692020200d0a\nrawout 2020090a\nout Uvicorn running   \nhang\n", std::nullopt,
       {out_line("hi"), out_line(""), out_line("Uvicorn running")}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    app.script(c.script);
    auto settings = fast_settings();
    // Short only where the time-out is the outcome; a loaded machine may take its time to start the others.
    if (c.error == kTimeout) settings.readiness_limit = 1500ms;
    ServerState state;
    // Both nullopts mean that neither a remote flag nor a models folder is given.
    auto result = start_server(app.host(), state, std::nullopt, std::nullopt, settings);

    auto launches = app.launches();
    // Exactly one launch record: a failed start is not retried.
    ASSERT_EQ(launches.size(), 1u);
    if (!c.error) {
      ASSERT_TRUE(result) << result.message();
      // On success the result is the address for the configured port.
      EXPECT_EQ(*result, server_address(settings.server_port));
      EXPECT_TRUE(app.logged(LogStream::Out, "Server is ready!"));
      ASSERT_TRUE(state.server_child.get());
      // The stored process id must be the one of the stored child handle.
      EXPECT_EQ(state.server_pid.get(), state.server_child.get()->pid());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.message(), *c.error);
      // A launch that failed leaves nothing behind: no handle, no process id, no process.
      EXPECT_FALSE(state.server_child.get());
      EXPECT_FALSE(state.server_pid.get());
    }
    auto events = app.events_snapshot();
    // Compared as JSON arrays, so both the order and the exact text of each payload count.
    EXPECT_EQ(json(events), json(c.events));
    for (const auto& line : c.stderr_lines) EXPECT_TRUE(app.logged(LogStream::Err, line)) << line;
  }
}

// Two ways a launch fails: a timeout with SIGTERM ignored, and an early exit. In both, the
// grandchild the sidecar forked must also be dead afterwards, even when the sidecar itself is
// already gone.
TEST(Readiness, FailedLaunchEndsTheSidecarAndWhatItStarted) {
  for (const char* script : {"spawn-child\nignore-term\nout started\nhang\n", "spawn-child\nexit 1\n"}) {
    SCOPED_TRACE(script);
    TestApp app;
    app.script(script);
    auto settings = fast_settings();
    settings.readiness_limit = 2s;
    ServerState state;
    auto result = start_server(app.host(), state, std::nullopt, std::nullopt, settings);
    ASSERT_FALSE(result);
    auto launches = app.launches();
    ASSERT_EQ(launches.size(), 1u);
    // spawn-child is the first step in both scripts, so the pid file is written before the sidecar
    // goes silent or exits.
    auto grandchild = static_cast<std::uint32_t>(std::stoul(read_file(app.data_dir / "grandchild-pid")));
    EXPECT_TRUE(wait_until_dead(grandchild));
  }
}

// The sidecar ignores SIGTERM, yet the test expects it dead after the timeout, so ending it has to
// go beyond SIGTERM.
TEST(Readiness, SidecarThatTimedOutIsNoLongerRunning) {
  TestApp app;
  app.script("ignore-term\nhang\n");
  auto settings = fast_settings();
  // Long enough for the sidecar to have started and recorded itself on a busy machine.
  settings.readiness_limit = 1500ms;
  ServerState state;
  ASSERT_FALSE(start_server(app.host(), state, std::nullopt, std::nullopt, settings));
  std::uint32_t pid = 0;
  for (const auto& entry : fs::directory_iterator(app.data_dir)) {
    auto name = entry.path().filename().string();
    // The pid comes from the launch record's file name: substr(7) skips "launch-", and stoul stops
    // at ".json".
    if (name.rfind("launch-", 0) == 0) pid = static_cast<std::uint32_t>(std::stoul(name.substr(7)));
  }
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(wait_until_dead(pid));
}

TEST(Forwarding, LinesAfterReadinessReachThePageAndTheLog) {
  TestApp app;
  // The pause keeps the later lines out of the readiness wait (the two pipes are read independently).
  app.script("out Application startup complete\nsleep 1000\nout after one\nerr after two \nrawout 626f6f6d\nexit 0\n");
  ServerState state;
  auto result = start_server(app.host(), state, std::nullopt, std::nullopt, fast_settings());
  ASSERT_TRUE(result) << result.message();
  // The forwarding task ends when the sidecar has ended and its output is drained: the last line (without a
  // line end) still arrives.
  ASSERT_TRUE(app.wait_for_events(4));
  {
    // Joining the app's recorded tasks waits for forwarding to finish, so the events and log
    // checked below are complete.
    std::lock_guard lock(app.mu);
    for (auto& t : app.tasks) t.join();
    app.tasks.clear();
  }
  // Each stream keeps its own order; the two streams may interleave either way.
  std::vector<json> stdout_events, stderr_events;
  for (const auto& e : app.events_snapshot()) (e["stream"] == "stdout" ? stdout_events : stderr_events).push_back(e);
  EXPECT_EQ(json(stdout_events),
            json({out_line("Application startup complete"), out_line("after one"), out_line("boom")}));
  // The stderr event has lost the trailing space of "after two ", while the log line checked below
  // keeps it.
  EXPECT_EQ(json(stderr_events), json({err_line("after two")}));
  EXPECT_TRUE(app.logged(LogStream::Out, "Server: after one"));
  EXPECT_TRUE(app.logged(LogStream::Err, "Server error: after two "));  // logged as received
  // The raw last line, written with no line end, must still reach the log once the sidecar has
  // exited.
  EXPECT_TRUE(app.logged(LogStream::Out, "Server: boom"));
}

TEST(CommandLine, ArgumentsEnvironmentAndWorkingDirectory) {
  struct Case {
    const char* what;
    std::optional<bool> remote;
    std::optional<std::string> stored_models, given_models;
    bool with_host;
    json models_env;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, false, nullptr},
      {"remote mode", true, std::nullopt, std::nullopt, true, nullptr},
      {"remote false", false, std::nullopt, std::nullopt, false, nullptr},
      {"stored models folder", std::nullopt, "/models/a", std::nullopt, false, "/models/a"},
      {"given folder wins", std::nullopt, "/models/a", "/models/b", false, "/models/b"},
      {"empty text still sets the variable", std::nullopt, "/models/a", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    app.script("out Application startup complete\nhang\n");
    ServerState state;
    if (c.stored_models) state.models_dir.set(*c.stored_models);
    auto settings = fast_settings();
    ASSERT_TRUE(start_server(app.host(), state, c.remote, c.given_models, settings));

    auto launches = app.launches();
    ASSERT_EQ(launches.size(), 1u);
    // Order matters: data folder, port, then this test process's pid as the parent pid. Remote
    // mode appends the host pair.
    std::vector<std::string> expected = {"--data-dir",   app.data_dir.string(), "--port",
                                         std::to_string(settings.server_port), "--parent-pid",
                                         std::to_string(::getpid())};
    if (c.with_host) {
      expected.push_back("--host");
      expected.push_back("0.0.0.0");
    }
    EXPECT_EQ(launches[0]["args"], json(expected));
    EXPECT_EQ(launches[0]["models_dir"], c.models_env);
    // Without a GPU build, the sidecar runs in the test program's own working directory.
    EXPECT_EQ(launches[0]["cwd"], fs::current_path().string());
    // When a models folder applies, the log must name it.
    if (c.models_env.is_string()) {
      EXPECT_TRUE(app.logged(LogStream::Out, "Custom models directory: " + c.models_env.get<std::string>()));
    }
    EXPECT_TRUE(app.logged(LogStream::Out, "Spawning server process..."));
  }
}

TEST(CommandLine, StartLogsInOrder) {
  TestApp app;
  app.script("out Application startup complete\nhang\n");
  ServerState state;
  ASSERT_TRUE(start_server(app.host(), state, true, std::nullopt, fast_settings()));
  // The complete stdout log, in order, for a remote start with no GPU build. A rule of 65 "="
  // characters opens and closes the header block, and the readiness lines follow it.
  std::vector<std::string> expected = {std::string(65, '='),
                                       "Starting quillmar-server sidecar",
                                       "Data directory: " + app.data_dir.string(),
                                       "Remote mode: true",
                                       "No CUDA backend found, using bundled CPU binary",
                                       "Sidecar command created successfully",
                                       "Spawning server process...",
                                       "Server process spawned, waiting for ready signal...",
                                       std::string(65, '='),
                                       "Server output: Application startup complete",
                                       "Server is ready!"};
  EXPECT_EQ(app.lines(LogStream::Out), expected);
}

// The GPU build in "<data>/backends/cuda" is run with "--version". The helper reads version-stdout
// and version-stderr from its working directory, so that check runs inside the cuda folder. The
// cases show how the choice is made. Stdout must give the app version, with the leading program
// name ignored. A version only on stderr counts as empty and mismatches. Empty equal to empty
// matches. A file that cannot be run falls back to the CPU build with the system error text.
TEST(GpuBuild, ChosenByTheVersionItReports) {
  struct Case {
    const char* what;
    std::string version_stdout, version_stderr, app_version;
    bool executable;
    bool gpu;
    std::string log;
  } cases[] = {
      {"name and matching version", "quillmar-server-cuda 0.5.0\n", "", "0.5.0", true, true,
       "CUDA binary version 0.5.0 matches app version"},
      {"other version", "0.4.9\n", "", "0.5.0", true, false,
       "CUDA binary version mismatch: binary=0.4.9, app=0.5.0. Falling back to CPU."},
      {"version on stderr only", "", "0.5.0\n", "0.5.0", true, false,
       "CUDA binary version mismatch: binary=, app=0.5.0. Falling back to CPU."},
      {"no version anywhere", "", "", "", true, true, "CUDA binary version  matches app version"},
      {"cannot be run", "0.5.0", "", "0.5.0", false, false,
       "Failed to check CUDA binary version: Permission denied. Falling back to CPU."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    app.script("out Application startup complete\nhang\n");
    fs::path cuda = app.data_dir / "backends" / "cuda";
    fs::create_directories(cuda);
    if (c.executable) {
      // Under the GPU name, the helper program runs the same script as the CPU build.
      fs::create_symlink(helper_binary(), cuda / kGpuSidecarName);
    } else {
      write_file(cuda / kGpuSidecarName, "not a program");
      ::chmod((cuda / kGpuSidecarName).c_str(), 0644);
    }
    write_file(cuda / "version-stdout", c.version_stdout);
    write_file(cuda / "version-stderr", c.version_stderr);
    auto host = app.host();
    host.app_version = c.app_version;
    ServerState state;
    ASSERT_TRUE(start_server(host, state, std::nullopt, std::nullopt, fast_settings()));

    EXPECT_TRUE(app.logged(LogStream::Out, "Found CUDA backend at " + cuda.string()));
    EXPECT_TRUE(app.logged(LogStream::Out, c.log));
    auto launches = app.launches();
    ASSERT_EQ(launches.size(), 1u);
    // A GPU launch runs in the cuda folder, and the CPU fallback runs in the test's current
    // directory.
    EXPECT_EQ(launches[0]["cwd"], c.gpu ? cuda.string() : fs::current_path().string());
    EXPECT_EQ(app.logged(LogStream::Out, "Launching CUDA backend: " + (cuda / kGpuSidecarName).string() +
                                             " (cwd: " + cuda.string() + ")"),
              c.gpu);
    // "Spawning server process..." belongs only to the CPU path; the GPU path logs its own launch
    // line instead.
    EXPECT_EQ(app.logged(LogStream::Out, "Spawning server process..."), !c.gpu);
  }
}

TEST(LaunchFailures, ErrorTextsAndUntouchedState) {
  // A missing CPU build fails at the spawn.
  {
    TestApp app;
    // Without the CPU build the spawn itself fails. The system error text appears both in the
    // result and in the logged hints, and nothing is stored in the state.
    fs::remove(app.exe_dir / kSidecarName);
    ServerState state;
    auto result = start_server(app.host(), state, std::nullopt, std::nullopt, fast_settings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), "Failed to spawn: No such file or directory");
    EXPECT_TRUE(app.logged(LogStream::Err, "Failed to spawn server process: No such file or directory"));
    EXPECT_TRUE(app.logged(LogStream::Err, "  - Missing dependencies"));
    EXPECT_FALSE(state.server_child.get());
    EXPECT_FALSE(state.server_pid.get());
  }
  // No executable folder: the development-mode text, even with a GPU build that would be chosen.
  {
    TestApp app;
    fs::path cuda = app.data_dir / "backends" / "cuda";
    fs::create_directories(cuda);
    fs::create_symlink(helper_binary(), cuda / kGpuSidecarName);
    write_file(cuda / "version-stdout", "0.5.0");
    auto host = app.host();
    // A failing executable-folder lookup ends the start with the development-mode text, and
    // nothing is launched even though a matching GPU build is present.
    host.executable_dir = []() -> Result<fs::path> { return Error{"no executable path"}; };
    ServerState state;
    auto result = start_server(host, state, std::nullopt, std::nullopt, fast_settings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message().rfind("Failed to start server.", 0), 0u);
    EXPECT_TRUE(app.logged(LogStream::Err, "Failed to get sidecar: no executable path"));
    EXPECT_TRUE(app.launches().empty());
  }
  // The data folder.
  {
    TestApp app;
    auto host = app.host();
    host.app_data_dir = []() -> Result<fs::path> { return Error{"no home"}; };
    ServerState state;
    auto result = start_server(host, state, std::nullopt, std::nullopt, fast_settings());
    // The data folder error comes back with its message prefixed.
    EXPECT_EQ(result.message(), "Failed to get app data dir: no home");
  }
  {
    TestApp app;
    write_file(app.root.path / "file", "x");
    auto host = app.host();
    // A regular file as the parent makes creating the data folder fail with the system's "Not a
    // directory".
    host.app_data_dir = [&]() -> Result<fs::path> { return app.root.path / "file" / "data"; };
    ServerState state;
    auto result = start_server(host, state, std::nullopt, std::nullopt, fast_settings());
    EXPECT_EQ(result.message(), "Failed to create data dir: Not a directory");
  }
  {
    TestApp app;
    auto host = app.host();
    // The byte 0xFF cannot occur in valid UTF-8, so the path is refused as "Invalid data dir path"
    // before any pid is recorded.
    fs::path odd = app.root.path / "d\xFF";
    host.app_data_dir = [&]() -> Result<fs::path> { return odd; };
    ServerState state;
    auto result = start_server(host, state, std::nullopt, std::nullopt, fast_settings());
    EXPECT_EQ(result.message(), "Invalid data dir path");
    EXPECT_FALSE(state.server_pid.get());
  }
}

}  // namespace
}  // namespace quillmar::server
