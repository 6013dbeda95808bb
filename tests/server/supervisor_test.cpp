// start_server's choice of server, the supervisor lock, stop, restart and keep-running.
#include <gtest/gtest.h>

#include <set>

#include "fakes/http_server.h"
#include "server/sidecar.h"
#include "support.h"

namespace quillmar::server {
namespace {

using namespace testing;
using nlohmann::json;

// The body PortServer's /health route serves unless a test passes another. Paired with status 200,
// it is what ForeignProcessOnThePort expects the supervisor to accept as a backend and reuse.
const char* const kHealthy = R"({"status":"healthy","model_loaded":false,"gpu_available":false})";

// A loopback HTTP server on a given port that records the requests it gets.
struct PortServer {
  // Guards requests: record runs inside the HTTP handlers while the test thread reads through
  // seen().
  std::mutex mu;
  std::vector<std::string> requests;  // "METHOD /path"
  // True only if the port was bound and the server then started. Tests assert it first, so a
  // failed bind fails there rather than showing up as a wrong supervisor result.
  bool bound = false;
  fakes::HttpServer http;  // last: it stops serving before what its handlers use goes

  // health_status lets one type pose either as a backend (200) or as something else on the port
  // (404, 500).
  PortServer(std::uint16_t port, int health_status, std::string health_body = kHealthy) {
    // Recorded before the answer goes out, so a caller that got its answer finds the request listed.
    http.server.Get("/health", [=, this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = health_status;
      res.set_content(health_body, "application/json");
    });
    // Answers 200 with no body. The stop tests only check that this request arrived and that it
    // was the sole request.
    http.server.Post("/shutdown", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    // && short-circuits: start() is not called when bind_port fails, and bound stays false.
    bound = http.bind_port(port) && http.start();
  }
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    requests.push_back(req.method + " " + req.path);
  }
  // Returns a copy taken under the lock, so callers compare a fixed snapshot while handlers may
  // still append.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// A scripted sidecar started by the test itself, listening on a port: our own server left from an earlier run.
struct ListeningSidecar {
  // Holds the script file the helper reads through --data-dir. It is separate from any TestApp
  // folder, so app.launches() in the tests does not count this process.
  TempDir dir;
  platform::SpawnedProcess process;
  // `all`: on every interface, as a server started with network access listens.
  ListeningSidecar(std::uint16_t port, bool ignore_term = false, bool all = false) {
    // For example, port 5000 with all set gives "listen-all 5000\nout listening\nhang\n";
    // ignore_term puts an "ignore-term" line in front.
    write_file(dir.path / "script", std::string(ignore_term ? "ignore-term\n" : "") + (all ? "listen-all " : "listen ") +
                                        std::to_string(port) + "\nout listening\nhang\n");
    // Starts the helper binary directly rather than through start_server, so the supervisor meets
    // a process it did not launch itself.
    auto spawned = platform::linux_impl::spawn_process({helper_binary(), {"--data-dir", dir.path.string()}, {}, {}});
    if (!spawned) throw std::runtime_error(spawned.message());
    process = *spawned;
    // Waits up to 20s for the first event and throws unless it is exactly "listening". The port is
    // therefore taken before the test calls start_server.
    auto first = process.events->recv_for(20s);
    if (!first || first->data != "listening") throw std::runtime_error("sidecar did not listen");
  }
  // Ends the whole process group with a 1s wait. It also runs in tests where the supervisor
  // already ended the process.
  ~ListeningSidecar() { process.child->end_process_group(1s); }
  std::uint32_t pid() const { return process.child->pid(); }
};

const char* const kReady = "out Application startup complete\nhang\n";

// kReady's script never listens, so the port is still free for the foreign server to bind after
// the first start.
TEST(StartServer, HeldLiveSidecarAnswersAtOnce) {
  TestApp app;
  app.script(kReady);
  ServerState state;
  auto settings = fast_settings();
  ASSERT_TRUE(start_server(app.host(), state, std::nullopt, std::nullopt, settings));
  // The count taken here lets the test show that the second call logs nothing at all.
  auto logged_before = app.lines(LogStream::Out).size();
  // Something foreign now holds the port: a held sidecar is answered without looking.
  PortServer foreign(settings.server_port, 500);
  ASSERT_TRUE(foreign.bound);
  auto again = start_server(app.host(), state, std::nullopt, std::nullopt, settings);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(*again, server_address(settings.server_port));
  EXPECT_EQ(app.lines(LogStream::Out).size(), logged_before);
  EXPECT_EQ(app.launches().size(), 1u);
  EXPECT_TRUE(foreign.seen().empty());
}

// The script exits right after reporting ready, so the held child handle outlives its process.
TEST(StartServer, HeldSidecarThatExitedIsClearedAndReplaced) {
  TestApp app;
  app.script("out Application startup complete\nexit 0\n");
  ServerState state;
  auto settings = fast_settings();
  ASSERT_TRUE(start_server(app.host(), state, std::nullopt, std::nullopt, settings));
  auto first = state.server_child.get();
  ASSERT_TRUE(first);
  // Polls up to 2000 times at 10ms, about 20s, until the child is seen as exited.
  for (int i = 0; i < 2000 && !first->has_exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first->has_exited());

  // Rewritten before the second call, so the replacement hangs instead of exiting like the first.
  app.script(kReady);
  auto again = start_server(app.host(), state, std::nullopt, std::nullopt, settings);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(app.launches().size(), 2u);
  auto second = state.server_child.get();
  ASSERT_TRUE(second);
  // A new handle replaces the dead one, and server_pid follows the new handle.
  EXPECT_NE(second, first);
  EXPECT_EQ(state.server_pid.get(), second->pid());
  EXPECT_FALSE(second->has_exited());
}

TEST(StartServer, ConcurrentStartsLaunchOneSidecar) {
  TestApp app;
  // Slow to become ready, so the second call arrives while the first is still waiting.
  app.script("sleep 300\nout Application startup complete\nhang\n");
  ServerState state;
  auto settings = fast_settings();
  auto host = app.host();
  // Each thread writes only its own optional. Both are read only after join, so no lock is needed.
  std::optional<Result<std::string>> a, b;
  std::thread ta([&] { a.emplace(start_server(host, state, std::nullopt, std::nullopt, settings)); });
  std::thread tb([&] { b.emplace(start_server(host, state, std::nullopt, std::nullopt, settings)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && *a) << (a ? a->message() : "");
  ASSERT_TRUE(b && *b) << (b ? b->message() : "");
  EXPECT_EQ(a->value(), b->value());
  // A single launch shows that the second call shared the first one's start instead of spawning
  // its own.
  EXPECT_EQ(app.launches().size(), 1u);
}

// own listens on loopback and false asks for loopback, so the modes match and the process is
// reused instead of started again.
TEST(StartServer, ReusesOurOwnServerOnThePortByProcessId) {
  TestApp app;
  ServerState state;
  auto settings = fast_settings();
  ListeningSidecar own(settings.server_port);
  auto result = start_server(app.host(), state, false, std::nullopt, settings);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(*result, server_address(settings.server_port));
  EXPECT_EQ(app.lines(LogStream::Out),
            std::vector<std::string>{"Found existing quillmar-server on port " + std::to_string(settings.server_port) +
                                     " (PID: " + std::to_string(own.pid()) + "), reusing it"});
  EXPECT_EQ(state.server_pid.get(), own.pid());
  // Only the pid is stored; there is no child handle, because this state did not spawn the
  // process.
  EXPECT_FALSE(state.server_child.get());
  EXPECT_TRUE(app.launches().empty());

  // Its process id was stored, so stop sends the shutdown request (it gets no HTTP answer from this one).
  stop_server(app.host(), state, settings);
  EXPECT_TRUE(app.logged(LogStream::Out, "stop_server: Stopping server with PID: " + std::to_string(own.pid())));
  EXPECT_TRUE(app.logged(LogStream::Out, "Shutdown request sent (server watchdog will handle cleanup)"));
  // The pid is cleared even though the helper gives no HTTP answer to the shutdown request.
  EXPECT_FALSE(state.server_pid.get());
}

// Neither case stores a pid or a child. A 200 health answer leads to reuse as an external server,
// while 404 makes start_server fail with the port-in-use message.
TEST(StartServer, ForeignProcessOnThePort) {
  struct Case {
    const char* what;
    int health_status;
    bool reused;
  } cases[] = {{"answers as a backend", 200, true}, {"answers something else", 404, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    ServerState state;
    auto settings = fast_settings();
    auto port = std::to_string(settings.server_port);
    PortServer foreign(settings.server_port, c.health_status);
    ASSERT_TRUE(foreign.bound);
    auto result = start_server(app.host(), state, std::nullopt, std::nullopt, settings);
    // This first line is logged in both cases, before the health probe decides.
    std::vector<std::string> expected_log = {"Port " + port + " in use by unknown process, checking if it's a Quillmar server..."};
    if (c.reused) {
      ASSERT_TRUE(result) << result.message();
      expected_log.push_back("Health check passed \u2014 reusing external server on port " + port);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.message(), "Port " + port +
                                      " is already in use by another application. Close the other application or "
                                      "change the Quillmar port.");
    }
    EXPECT_EQ(app.lines(LogStream::Out), expected_log);
    EXPECT_FALSE(state.server_pid.get());
    EXPECT_FALSE(state.server_child.get());
    EXPECT_TRUE(app.launches().empty());

    // Nothing of ours to stop: no request goes out.
    stop_server(app.host(), state, settings);
    // The one GET is start_server's health probe. stop_server adds no POST, because nothing was
    // stored to stop.
    EXPECT_EQ(foreign.seen(), std::vector<std::string>{"GET /health"});
  }
}

// The orphan is one of our own servers on legacy_port and was started with ignore_term. The start
// must end it and still launch a fresh sidecar on server_port.
TEST(StartServer, EndsOurOrphanOnTheLegacyPortThenLaunches) {
  TestApp app;
  app.script(kReady);
  ServerState state;
  auto settings = fast_settings();
  ListeningSidecar orphan(settings.legacy_port, /*ignore_term=*/true);
  ASSERT_TRUE(start_server(app.host(), state, std::nullopt, std::nullopt, settings));
  EXPECT_TRUE(app.logged(LogStream::Out, "Found orphaned quillmar-server on legacy port " +
                                             std::to_string(settings.legacy_port) + " (PID: " +
                                             std::to_string(orphan.pid()) + "), killing it..."));
  // Waits up to 20s to confirm the orphan really died and was not merely logged about.
  EXPECT_TRUE(orphan.process.child->wait_for_exit(20s));
  EXPECT_EQ(app.launches().size(), 1u);
}

// A foreign process on legacy_port answering 200 is not treated as an orphan: nothing is killed
// and the launch goes ahead.
TEST(StartServer, LeavesAForeignProcessOnTheLegacyPortAlone) {
  TestApp app;
  app.script(kReady);
  ServerState state;
  auto settings = fast_settings();
  PortServer foreign(settings.legacy_port, 200);
  ASSERT_TRUE(foreign.bound);
  ASSERT_TRUE(start_server(app.host(), state, std::nullopt, std::nullopt, settings));
  for (const auto& line : app.lines(LogStream::Out)) EXPECT_EQ(line.find("orphaned"), std::string::npos) << line;
  // A real-client health probe of legacy_port shows the foreign server is still up after the
  // start.
  EXPECT_TRUE(probe_server_health(real_http(), settings.legacy_port, 2s));  // still serving
  EXPECT_EQ(app.launches().size(), 1u);
}

// The argument has three states: nullopt keeps the stored folder, a value replaces it, and an
// empty string clears it to nullopt.
TEST(StartServer, ModelsFolderArgument) {
  struct Case {
    const char* what;
    std::optional<std::string> stored, given, after;
  } cases[] = {
      {"absent leaves the stored folder", "/m/old", std::nullopt, "/m/old"},
      {"given replaces it", "/m/old", "/m/new", "/m/new"},
      {"empty clears it", "/m/old", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    app.script(kReady);
    ServerState state;
    state.models_dir.set(c.stored);
    ASSERT_TRUE(start_server(app.host(), state, std::nullopt, c.given, fast_settings()));
    EXPECT_EQ(state.models_dir.get(), c.after);
  }
}

TEST(StopServer, AsksTheServerToShutDownAndLetsGoOfTheHandle) {
  TestApp app;
  app.script(kReady);
  ServerState state;
  auto settings = fast_settings();
  ASSERT_TRUE(start_server(app.host(), state, std::nullopt, std::nullopt, settings));
  auto child = state.server_child.get();
  ASSERT_TRUE(child);
  auto pid = child->pid();
  // The test drops its own copy of the handle and keeps only the pid, so the later check on
  // state.server_child sees the state's copy alone.
  child.reset();
  // The scripted sidecar speaks no HTTP; this server stands in for its shutdown endpoint.
  PortServer endpoint(settings.server_port, 200);
  ASSERT_TRUE(endpoint.bound);

  stop_server(app.host(), state, settings);
  EXPECT_EQ(endpoint.seen(), std::vector<std::string>{"POST /shutdown"});
  auto out = app.lines(LogStream::Out);
  // Only the last three lines are compared, since the lines before them come from the start.
  std::vector<std::string> tail(out.end() - 3, out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stop_server: Stopping server with PID: " + std::to_string(pid),
                                            "Sending graceful shutdown via HTTP...",
                                            "Shutdown request sent (server watchdog will handle cleanup)"}));
  EXPECT_FALSE(state.server_pid.get());
  EXPECT_FALSE(state.server_child.get());
  // process_alive reads /proc/<pid>/stat and counts a zombie ('Z') as dead. The scripted sidecar
  // speaks no HTTP, so it keeps running until TestApp's destructor kills its group.
  EXPECT_TRUE(process_alive(pid));  // ending is the server's own business

  // With nothing left stored, a second stop sends no request and logs nothing.
  auto lines_before = app.lines(LogStream::Out).size();
  stop_server(app.host(), state, settings);
  EXPECT_EQ(endpoint.seen().size(), 1u);
  EXPECT_EQ(app.lines(LogStream::Out).size(), lines_before);
}

TEST(StopServer, UnreachableServerStillEndsQuietly) {
  TestApp app;
  ServerState state;
  // Only a pid is stored and nothing listens on server_port, so the shutdown request cannot
  // connect. Stop still logs the same sent line and clears the pid.
  state.server_pid.set(4242);
  auto settings = fast_settings();
  stop_server(app.host(), state, settings);
  EXPECT_TRUE(app.logged(LogStream::Out, "Shutdown request sent (server watchdog will handle cleanup)"));
  EXPECT_FALSE(state.server_pid.get());
}

TEST(RestartServer, StopsWaitsAndStartsInTheModeTheServerWasStartedWith) {
  struct Case {
    const char* what;
    bool remote;
    std::optional<std::string> given;
    // The expected models_dir in the second launch record; nullptr means the record holds JSON
    // null.
    json models_env;
  } cases[] = {
      {"network access, new models folder", true, "/m/new", "/m/new"},
      {"network access, reset to the default folder", true, "", nullptr},
      {"loopback only, folder kept", false, std::nullopt, "/m/first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    app.script(kReady);
    ServerState state;
    auto settings = fast_settings();
    ASSERT_TRUE(start_server(app.host(), state, c.remote, "/m/first", settings));
    auto first_pid = state.server_pid.get();

    auto result = restart_server(app.host(), state, c.given, settings);
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(*result, server_address(settings.server_port));

    auto out = app.lines(LogStream::Out);
    // Gives the index of the first matching line, or out.size() when the line is absent. That
    // makes an absent line compare as later than every present line.
    auto at = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) - out.begin(); };
    EXPECT_LT(at("restart_server: stopping current server..."),
              at("stop_server: Stopping server with PID: " + std::to_string(*first_pid)));
    EXPECT_LT(at("Shutdown request sent (server watchdog will handle cleanup)"),
              at("restart_server: waiting for port release..."));
    EXPECT_LT(at("restart_server: waiting for port release..."), at("restart_server: starting server..."));
    // Because absent lines map to out.size(), this checks that "starting server..." was logged at
    // all.
    EXPECT_LT(at("restart_server: starting server..."), static_cast<long>(out.size()));

    auto launches = app.launches();
    ASSERT_EQ(launches.size(), 2u);
    // Both listen alike; the second has the folder the restart gave it.
    auto text = [](const json& folder) { return folder.is_string() ? folder.get<std::string>() : folder.dump(); };
    // A multiset is used because directory_iterator order is unspecified, so the two launch
    // records may come back in either order.
    std::multiset<std::string> folders, expected_folders{"/m/first", text(c.models_env)};
    for (const auto& launch : launches) {
      const auto& args = launch["args"];
      ASSERT_EQ(args.size(), c.remote ? 8u : 6u) << args.dump();
      if (c.remote) {
        EXPECT_EQ(args[6], "--host");
        EXPECT_EQ(args[7], "0.0.0.0");
      }
      folders.insert(text(launch["models_dir"]));
    }
    EXPECT_EQ(folders, expected_folders);
    EXPECT_NE(state.server_pid.get(), first_pid);
    ASSERT_TRUE(state.server_child.get());
    EXPECT_EQ(state.server_child.get()->remote(), c.remote);
  }
}

// A server of ours already on the port is reused only when the interface it listens on matches the
// mode asked for. Otherwise it is stopped, ended once it still holds the port, and one sidecar is
// launched in the asked mode.
TEST(StartServer, OurServerOnThePortListensAsAsked) {
  struct Case {
    const char* what;
    bool listens_on_all;
    std::optional<bool> remote;
    bool started_again;
  } cases[] = {
      {"loopback only, network access asked", false, true, true},
      {"all interfaces, loopback asked", true, false, true},
      {"all interfaces, nothing asked (loopback)", true, std::nullopt, true},
      {"loopback only, loopback asked", false, false, false},
      {"all interfaces, network access asked", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app;
    app.script(kReady);
    ServerState state;
    auto settings = fast_settings();
    const auto port = std::to_string(settings.server_port);
    // Left running by an earlier run; it answers no shutdown request, so it is ended once its time is up.
    ListeningSidecar own(settings.server_port, /*ignore_term=*/false, c.listens_on_all);
    auto result = start_server(app.host(), state, c.remote, std::nullopt, settings);
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(*result, server_address(settings.server_port));
    auto launches = app.launches();
    if (!c.started_again) {
      EXPECT_TRUE(app.logged(LogStream::Out, "Found existing quillmar-server on port " + port + " (PID: " +
                                                 std::to_string(own.pid()) + "), reusing it"));
      EXPECT_EQ(state.server_pid.get(), own.pid());
      EXPECT_TRUE(launches.empty());
      continue;
    }
    // An absent remote argument counts as loopback only, as the "nothing asked" case shows.
    const bool remote = c.remote.value_or(false);
    EXPECT_TRUE(app.logged(LogStream::Out, "Found existing quillmar-server on port " + port + " (PID: " +
                                               std::to_string(own.pid()) + ") listening on " +
                                               (c.listens_on_all ? "0.0.0.0" : "127.0.0.1") +
                                               "; starting it again " +
                                               (remote ? "with network access" : "on 127.0.0.1 only")));
    EXPECT_TRUE(app.logged(LogStream::Out, "stop_server: Stopping server with PID: " + std::to_string(own.pid())));
    EXPECT_TRUE(app.logged(LogStream::Out, "quillmar-server (PID: " + std::to_string(own.pid()) + ") still holds port " +
                                               port + ", ending it..."));
    // Confirms that the old server was really ended, which frees the port for the single launch
    // that follows.
    EXPECT_TRUE(own.process.child->wait_for_exit(20s));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["args"].size(), remote ? 8u : 6u) << launches[0]["args"].dump();
    ASSERT_TRUE(state.server_child.get());
    EXPECT_EQ(state.server_pid.get(), state.server_child.get()->pid());
    EXPECT_EQ(state.server_child.get()->remote(), remote);
  }
}

TEST(StartServer, HeldSidecarInTheOtherModeIsStartedAgain) {
  TestApp app;
  app.script(kReady);
  ServerState state;
  auto settings = fast_settings();
  ASSERT_TRUE(start_server(app.host(), state, false, std::nullopt, settings));
  auto first = state.server_child.get();
  ASSERT_TRUE(first);

  // Asks for network access while the held child runs on loopback, so the test expects a stop
  // followed by a second launch.
  auto again = start_server(app.host(), state, true, std::nullopt, settings);
  ASSERT_TRUE(again) << again.message();
  EXPECT_TRUE(app.logged(LogStream::Out, "quillmar-server (PID: " + std::to_string(first->pid()) +
                                             ") runs on 127.0.0.1 only; starting it again with network access"));
  EXPECT_TRUE(app.logged(LogStream::Out, "stop_server: Stopping server with PID: " + std::to_string(first->pid())));
  auto second = state.server_child.get();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->remote());
  EXPECT_EQ(state.server_pid.get(), second->pid());
  ASSERT_EQ(app.launches().size(), 2u);

  // Asked again in the mode it runs in: the held one answers.
  ASSERT_TRUE(start_server(app.host(), state, true, std::nullopt, settings));
  EXPECT_EQ(state.server_child.get(), second);
  EXPECT_EQ(app.launches().size(), 2u);
}

TEST(KeepRunning, StoresTheFlagAndLogsIt) {
  TestApp app;
  ServerState state;
  set_keep_server_running(app.host(), state, true);
  EXPECT_TRUE(state.keep_running.get());
  set_keep_server_running(app.host(), state, false);
  EXPECT_FALSE(state.keep_running.get());
  // The flag is logged as the words "true" and "false", one line for each call.
  EXPECT_EQ(app.lines(LogStream::Out), (std::vector<std::string>{"set_keep_server_running called with: true",
                                                                  "set_keep_server_running called with: false"}));
}

}  // namespace
}  // namespace quillmar::server
