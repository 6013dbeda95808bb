// The process contract the shell relies on: command line, ready line, health, wire rules, shutdown, watchdog
// and the speech event stream.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "core_fixture.h"

namespace qmtest {
namespace {

// Builds one shell command by wrapping each argument in single quotes, runs it through popen and
// collects everything it prints on stdout. Stderr is not read. If popen fails, the result is an
// empty string.
std::string run_capture(const std::vector<std::string>& args) {
  std::string cmd;
  for (auto& a : args) cmd += "'" + a + "' ";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(ProcessCommandLine, VersionIsTheLastWordOfStdout) {
  std::string out = run_capture({server_binary(), "--version"});
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  ASSERT_FALSE(out.empty());
  // If the output holds no blank at all, find_last_of returns npos, npos + 1 wraps to 0, and the
  // whole output is taken as the version.
  EXPECT_EQ(out.substr(out.find_last_of(" \t\n") + 1), "0.5.0");
  EXPECT_NE(out.find("quillmar"), std::string::npos);
}

TEST(ProcessCommandLine, ReadyLineAndExecutableName) {
  TempDir data;
  // A fresh data directory per test, so the server starts against an empty store.
  ServerProcess server({data.path()});
  std::string out = server.output();
  EXPECT_NE(out.find("Application startup complete"), std::string::npos);
  // The ready line must name the same port the fixture reports, because the shell reads the
  // address from it.
  EXPECT_NE(out.find("Uvicorn running on http://127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  // The supervisor recognises its own server by the executable's name.
  std::string exe = fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/exe").filename().string();
  // Reading the exe link under /proc works only on Linux. It gives the real binary, not whatever
  // name the process was given on its command line.
  EXPECT_NE(exe.find("quillmar"), std::string::npos);
}

TEST(ProcessCommandLine, UnknownHostFallsBackToLoopback) {
  TempDir data;
  ServerProcess server({data.path(), {"--host", "192.0.2.1"}});
  EXPECT_NE(server.output().find("http://127.0.0.1:"), std::string::npos);
}

class ProcessContractTest : public CoreApiTest {};

TEST_F(ProcessContractTest, RequestsAreLoggedOneLineEach) {
  get("/health");
  get("/profiles");
  // The line is written just after the answer, so give it a moment.
  std::string out;
  // Polls for at most 100 × 20 ms, about two seconds, and stops once the later request's line
  // shows. The /health line was answered first, so it should already be there too.
  for (int i = 0; i < 100 && out.find("GET /profiles") == std::string::npos; ++i) {
    out = server().output();
    std::this_thread::sleep_for(20ms);
  }
  // Each request must give one access-log line naming the method, path, protocol and status. The
  // whole output is printed when a check fails.
  EXPECT_NE(out.find("\"GET /health HTTP/1.1\" 200"), std::string::npos) << out;
  EXPECT_NE(out.find("\"GET /profiles HTTP/1.1\" 200"), std::string::npos) << out;
}

TEST_F(ProcessContractTest, CorsAllowsTheAppOriginsOnly) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  // The allowed entries cover the app scheme and loopback hosts with or without a port. The
  // refused ones include a host that only begins with "localhost" and the literal "null" origin
  // that sandboxed pages send.
  for (const auto& c : std::vector<Case>{{"quillmar://localhost", true},
                                         {"http://localhost:5173", true},
                                         {"http://127.0.0.1:4173", true},
                                         {"http://localhost", true},
                                         {"https://evil.example", false},
                                         {"http://localhost.evil.example", false},
                                         {"null", false}}) {
    auto r = get("/health", {{"Origin", c.origin}});
    // A page of any other origin is refused outright, reads included.
    EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.origin;
    // A refused origin must get no allow-origin header at all. An allowed one gets its own origin
    // echoed back, not a wildcard.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
  }
}

TEST_F(ProcessContractTest, PreflightAnswersMethodsAndContentType) {
  auto c = server().client();
  // A browser preflight for a PUT with a JSON body: the same OPTIONS request a page sends before a
  // cross-origin write.
  auto r = to_reply(c.Options("/profiles", {{"Origin", "quillmar://localhost"},
                                            {"Access-Control-Request-Method", "PUT"},
                                            {"Access-Control-Request-Headers", "content-type"}}));
  // Any 2xx status counts, since preflight replies may be 200 or 204.
  ASSERT_GE(r.status, 200);
  ASSERT_LT(r.status, 300);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "quillmar://localhost");
  // Each method only has to appear somewhere in the allow list, so both order and separators are
  // free.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    EXPECT_NE(r.header("Access-Control-Allow-Methods").find(m), std::string::npos) << m;
  EXPECT_NE(r.header("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
}

TEST_F(ProcessContractTest, ErrorsCarryDetail) {
  struct Case {
    std::string method, path, body;
    int status;
  };
  // One unknown route, then four bodies that fail validation in different ways: broken JSON, an
  // array instead of an object, a missing name, and a name of the wrong type.
  for (const auto& c : std::vector<Case>{{"GET", "/nope", "", 404},
                                         {"POST", "/profiles", "{not json", 422},
                                         {"POST", "/profiles", "[1,2]", 422},
                                         {"POST", "/profiles", "{}", 422},
                                         {"POST", "/profiles", R"({"name": 5})", 422}}) {
    auto r = c.method == "GET" ? get(c.path) : post_raw(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    auto body = r.json_body();
    ASSERT_TRUE(body.is_object()) << r.body;
    // Every error body, whatever its cause, must be an object with a non-empty string "detail"
    // that the shell can show.
    EXPECT_TRUE(body["detail"].is_string() && !body["detail"].get<std::string>().empty()) << r.body;
  }
}

TEST_F(ProcessContractTest, WatchdogDisableAnswersJson) {
  // The reply must be JSON even though the request carries no body.
  auto r = post("/watchdog/disable");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.json_body().is_object());
}

// ---- watchdog ------------------------------------------------------------------------------------------------

// A stand-in for the shell: a child process that the test can end.
struct FakeParent {
  // -1 means no child exists. end() resets the field to this value, so calling it twice is
  // harmless.
  pid_t pid = -1;
  FakeParent() {
    // The child becomes a long sleep, which the test can end at a chosen moment.
    pid = fork();
    if (pid == 0) {
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit leaves the child without running the test runner's exit
      // handlers, which would otherwise run twice.
      _exit(127);
    }
  }
  // Kills and then reaps the child. An unreaped zombie would keep its process entry, and the
  // parent could still look alive.
  void end() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~FakeParent() { end(); }
};

// One row of the watchdog table. disable_request posts /watchdog/disable before the parent goes,
// sentinel writes .keep-running into the data directory, and expect_exit is the outcome either
// case must produce.
struct WatchdogCase {
  std::string name;
  bool disable_request;
  bool sentinel;
  bool expect_exit;
};
// Lets the test framework print a case by its name instead of its raw bytes.
void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class WatchdogTest : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogTest, ParentGone) {
  const auto& c = GetParam();
  TempDir data;
  FakeParent parent;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = parent.pid;
  // A 100 ms interval means the ten-second wait and the one-second sleep below each span many
  // watchdog checks.
  opts.env["QUILLMAR_WATCHDOG_INTERVAL_MS"] = "100";
  ServerProcess server(opts);
  if (c.disable_request) {
    auto cl = server.client();
    // The disable has to land before the parent ends, or the server might already be on its way
    // out.
    ASSERT_TRUE(cl.Post("/watchdog/disable", "", "application/json"));
  }
  if (c.sentinel) {
    std::ofstream(data.path() / ".keep-running") << "1";
  }
  // From here on, the parent pid names no live process.
  parent.end();
  if (c.expect_exit) {
    EXPECT_TRUE(server.wait_exit(10s)) << server.output();
    // Leaving because the parent vanished counts as a clean exit with code 0.
    EXPECT_EQ(server.exit_code(), 0);
  } else {
    // One second is ten watchdog intervals. A server that survives that long and still answers
    // /health has ignored the missing parent.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(server.running());
    auto cl = server.client();
    auto r = cl.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// The lambda names each instance after its case, e.g. Cases/WatchdogTest.ParentGone/sentinel.
INSTANTIATE_TEST_SUITE_P(Cases, WatchdogTest,
                         ::testing::Values(WatchdogCase{"plain", false, false, true},
                                           WatchdogCase{"disabled", true, false, false},
                                           WatchdogCase{"sentinel", false, true, false}),
                         [](const auto& p) { return p.param.name; });

// A sentinel left from an earlier run must not protect a new server. It is deleted during startup,
// so the ordinary parent check applies again.
TEST(Watchdog, StaleSentinelIsRemovedAtStartAndNoLongerKeepsTheServer) {
  TempDir data;
  std::ofstream(data.path() / ".keep-running") << "1";
  FakeParent parent;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = parent.pid;
  opts.env["QUILLMAR_WATCHDOG_INTERVAL_MS"] = "100";
  ServerProcess server(opts);
  // The file is already gone by the time the constructor has returned and the server is ready.
  EXPECT_FALSE(fs::exists(data.path() / ".keep-running"));
  parent.end();
  EXPECT_TRUE(server.wait_exit(10s));
}

TEST(Watchdog, WithoutParentPidTheServerStays) {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  // A zero parent pid gives the watchdog nothing to watch, so the server must keep running.
  opts.parent_pid = 0;
  ServerProcess server(opts);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.running());
}

// ---- speech events -------------------------------------------------------------------------------------------

TEST(SpeakEvents, HeartbeatCommentsArriveWhileIdle) {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  // Heartbeats every 200 ms, so two of them arrive well within the ten-second limit.
  opts.env["QUILLMAR_SSE_HEARTBEAT_MS"] = "200";
  ServerProcess server(opts);
  // The predicate counts the ": ping" comment frames, each ending in a blank line, and stops
  // reading once two have arrived.
  auto text = read_sse(server, "/events/speak", [](const std::string& t) {
    size_t n = 0, pos = 0;
    while ((pos = t.find(": ping\n\n", pos)) != std::string::npos) ++n, ++pos;
    return n >= 2;
  }, 10s);
  // Even if the limit was reached first, at least one heartbeat must have come through.
  EXPECT_NE(text.find(": ping\n\n"), std::string::npos) << text;
}

TEST_F(ProcessContractTest, SpokenGenerationsAreAnnouncedAndAppGenerationsAreNot) {
  json profile = create_profile();
  std::string app_id;
  std::string events;
  std::atomic<bool> subscribed{false};
  // events is written only by this thread and read only after join(). The subscribed flag is read
  // while the thread runs, which is why it is atomic.
  std::jthread reader([&] {
    events = read_sse(server(), "/events/speak", [&](const std::string& t) {
      // The server writes ": connected" as the stream's first comment, so seeing it proves the
      // subscription is live.
      if (t.find(": connected") != std::string::npos) subscribed = true;
      // Reading stops at the first speak-end. The app generation ran first and is never announced,
      // so that first speak-end belongs to the /speak request.
      return t.find("event: speak-end") != std::string::npos;
    }, 60s);
  });
  // The reader must be subscribed before the speech starts; the stream opens with a comment.
  for (int i = 0; i < 500 && !subscribed; ++i) std::this_thread::sleep_for(20ms);
  // The wait above allows up to 500 × 20 ms, ten seconds.
  ASSERT_TRUE(subscribed);
  // An ordinary generation from the app first: it must not be announced.
  generate_and_wait(profile["id"], "Not announced.", {}, &app_id);
  // Only a generation started through /speak is announced, and its reply marks its source as
  // "rest".
  auto r = post("/speak", {{"text", "Build finished."}, {"profile_id", profile["id"]}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string spoken_id = r.json_body()["id"];
  EXPECT_EQ(r.json_body()["source"], "rest");
  reader.join();
  auto evs = sse_events(events);
  // Exactly two events, start and end, for one spoken generation. Any event for the app's
  // generation would raise the count.
  ASSERT_EQ(evs.size(), 2u) << events;
  EXPECT_EQ(evs[0].first, "speak-start");
  EXPECT_EQ(evs[0].second["generation_id"], spoken_id);
  EXPECT_EQ(evs[1].first, "speak-end");
  EXPECT_EQ(evs[1].second["generation_id"], spoken_id);
  EXPECT_EQ(evs[1].second["status"], "completed");
  // The app generation's id must not appear anywhere in the raw stream text, not even inside
  // comments.
  EXPECT_EQ(events.find(app_id), std::string::npos);
}

}  // namespace
}  // namespace qmtest
