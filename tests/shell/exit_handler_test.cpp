// Exit handling: the log lines, the `.keep-running` sentinel and the watchdog request against loopback servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/app.h"
#include "fakes/loopback.h"
#include "platform/linux/platform.h"
#include "shell/exit_handler.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using fakes::LoopbackServer;

// Reads the whole file as bytes. A missing file yields an empty string, because the stream fails
// to open and the iterator range is empty.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ExitHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique, so parallel runs and separate tests
    // never share a sentinel. remove_all clears leftovers from an earlier crash.
    dir = fs::temp_directory_path() / ("qm-exit-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the exit step and answers (stdout, stderr).
  std::pair<std::string, std::string> run_exit(const shell::ExitConfig& config) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    shell::handle_exit(state, dir, client.get(), config);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }

  fs::path dir;
  ServerState state;
  // A real Linux HTTP client talks to the loopback fakes, so the request bytes and the timeouts
  // come from real sockets.
  std::shared_ptr<http::Client> client = platform::linux_impl::make_http_client();
};

TEST_F(ExitHandlerTest, KeepRunningFalseOnlyLogs) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The pid only changes has_pid in the first log line. With keep_running false, neither the
  // request nor the sentinel depends on it.
  state.server_pid.set(4242u);  // makes no difference
  auto [out, err] = run_exit({server.url("/watchdog/disable")});
  EXPECT_EQ(out,
            "RunEvent::Exit \u2014 keep_running=false, has_pid=true\n"
            "RunEvent::Exit - server will self-terminate via watchdog\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(dir / ".keep-running"));
  // Gives any stray request time to reach the server before the test checks that none arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ExitHandlerTest, KeepRunningWritesTheSentinelThenPostsTheWatchdogRequest) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  state.keep_running.set(true);
  auto [out, err] = run_exit({server.url("/watchdog/disable")});
  EXPECT_EQ(out, "RunEvent::Exit \u2014 keep_running=true, has_pid=false\n"
                 "Keep server running: disabling watchdog...\n"
                 "Wrote keep-running sentinel to " + (dir / ".keep-running").string() + "\n"
                 "Watchdog disable response: 200 OK\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(read(dir / ".keep-running"), "1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The watchdog request is a POST with an empty body: a Content-Length of 0 and no Content-Type
  // header.
  EXPECT_EQ(reqs[0].rfind("POST /watchdog/disable HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Length: 0\r\n"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].find("Content-Type"), std::string::npos) << reqs[0];
}

TEST_F(ExitHandlerTest, AnyStatusIsReportedWithItsStandardReason) {
  LoopbackServer server("HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n");
  state.keep_running.set(true);
  auto [out, err] = run_exit({server.url("/watchdog/disable")});
  // The server sent the reason "Nope", but the log prints the standard phrase for 404, so the
  // reason comes from the status code alone.
  EXPECT_NE(out.find("Watchdog disable response: 404 Not Found\n"), std::string::npos) << out;
}

TEST_F(ExitHandlerTest, NothingListeningReportsTheFailureAndKeepsTheSentinel) {
  state.keep_running.set(true);
  auto start = std::chrono::steady_clock::now();
  // A free port has no listener, so the connection is refused at once and the handler returns well
  // under 1.5 s. The sentinel is still written, since it comes before the request.
  auto [out, err] = run_exit({"http://127.0.0.1:" + std::to_string(fakes::free_loopback_port()) + "/watchdog/disable"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(err.rfind("Failed to disable watchdog: ", 0), 0u) << err;
  EXPECT_EQ(read(dir / ".keep-running"), "1");
}

TEST_F(ExitHandlerTest, AServerThatNeverAnswersTimesOut) {
  LoopbackServer silent("");
  state.keep_running.set(true);
  auto start = std::chrono::steady_clock::now();
  // The second field is the request timeout. The silent server accepts but never replies, so the
  // handler waits at least 400 ms before it reports the failure.
  auto [out, err] = run_exit({silent.url("/watchdog/disable"), std::chrono::milliseconds(400)});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_EQ(err.rfind("Failed to disable watchdog: ", 0), 0u) << err;
}

TEST_F(ExitHandlerTest, AStaleSentinelIsOverwrittenAndLeftInPlaceLater) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::ofstream(dir / ".keep-running") << "stale content";
  state.keep_running.set(true);
  run_exit({server.url("/watchdog/disable")});
  EXPECT_EQ(read(dir / ".keep-running"), "1");
  state.keep_running.set(false);
  // With keep_running false the handler neither writes nor deletes the sentinel, so the "1" from
  // the first run stays.
  run_exit({server.url("/watchdog/disable")});
  EXPECT_EQ(read(dir / ".keep-running"), "1");
}

TEST_F(ExitHandlerTest, AnUnwritableSentinelIsReportedAndTheRequestStillSent) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  state.keep_running.set(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The parent folder does not exist, so the write fails with the errno text. The failure is
  // logged to stderr, and the POST is still sent.
  shell::handle_exit(state, dir / "missing" / "dir", client.get(), {server.url("/watchdog/disable")});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Failed to write keep-running sentinel: No such file or directory", 0), 0u) << err;
  EXPECT_NE(out.find("Watchdog disable response: 200 OK"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ExitHandlerTest, WithoutADataDirectoryTheSentinelGoesToTheCurrentDirectory) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  state.keep_running.set(true);
  auto cwd = fs::current_path();
  // Works from the test folder and restores the old folder before asserting, so a failed
  // expectation cannot leave the process in the temporary folder.
  fs::current_path(dir);
  ::testing::internal::CaptureStdout();
  shell::handle_exit(state, std::nullopt, client.get(), {server.url("/watchdog/disable")});
  std::string out = ::testing::internal::GetCapturedStdout();
  fs::current_path(cwd);
  EXPECT_EQ(read(dir / ".keep-running"), "1");
  // With no data directory the sentinel path is the bare relative name, and the log prints it that
  // way.
  EXPECT_NE(out.find("Wrote keep-running sentinel to .keep-running\n"), std::string::npos) << out;
}

TEST_F(ExitHandlerTest, RunEventsGoThroughTheRegistry) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto st = std::make_shared<ServerState>();
  app->states().manage(st);
  app->data_dir = dir;
  ::testing::internal::CaptureStdout();
  // handle_run_event finds ServerState in the app's registry and takes the data directory from the
  // app. ExitRequested only logs.
  shell::handle_run_event(app, {app::RunEventKind::ExitRequested, 0});
  std::string requested = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(requested, "RunEvent::ExitRequested received\n");
  ::testing::internal::CaptureStdout();
  shell::handle_run_event(app, {app::RunEventKind::Exit, 0});
  std::string exit_out = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 tests only for a prefix; the lines after the first are not checked.
  EXPECT_EQ(exit_out.rfind("RunEvent::Exit \u2014 keep_running=false, has_pid=false\n", 0), 0u) << exit_out;
  EXPECT_FALSE(fs::exists(dir / ".keep-running"));
}

}  // namespace
}  // namespace quillmar
