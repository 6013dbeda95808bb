// The server's background waits: the wake-up call, the chore thread (stop, memory trim) and the whole server at
// rest, which must sleep rather than look around every few milliseconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "raw_connection.h"
#include "server_chores.h"
#include "test_server.h"
#include "wakeup.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Wakeup, ACallWakesTheWaiterOnceWhetherMadeBeforeOrDuringTheWait) {
  Wakeup w;
  EXPECT_FALSE(w.wait(0ms));
  w.notify();
  w.notify();
  EXPECT_TRUE(w.wait(0ms));   // made before: not lost
  EXPECT_FALSE(w.wait(0ms));  // both calls taken by the one wait
  std::jthread caller([&] {
    std::this_thread::sleep_for(50ms);
    w.notify();
  });
  EXPECT_TRUE(w.wait());  // no time limit: only the call ends it
}

Wakeup* g_signal_wakeup = nullptr;
void notify_from_handler(int) { g_signal_wakeup->notify(); }

TEST(Wakeup, ASignalHandlerCanWake) {
  Wakeup w;
  g_signal_wakeup = &w;
  struct sigaction act {}, old{};
  act.sa_handler = notify_from_handler;
  ASSERT_EQ(sigaction(SIGUSR2, &act, &old), 0);
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_TRUE(w.wait(10s));
  sigaction(SIGUSR2, &old, nullptr);
  g_signal_wakeup = nullptr;
}

// A chore thread over flags the test sets, counting what it does and how often it looks.
struct ChoreRig {
  Wakeup wake;
  std::atomic<bool> done{false}, stop_asked{false}, trim_asked{false};
  std::atomic<int> stops{0}, trims{0}, looks{0};
  std::jthread thread;

  explicit ChoreRig(std::chrono::milliseconds trim_gap) {
    thread = std::jthread([this, trim_gap] {
      run_server_chores(wake, {
          .finished = [this] { return done.load(); },
          .stop_wanted = [this] { ++looks; return stop_asked.load(); },
          .stop = [this] { ++stops; },
          .trim_wanted = [this] { return trim_asked.load(); },
          .trim = [this] { trim_asked = false; ++trims; },
          .trim_gap = trim_gap,
          .stop_retry = 20ms,
      });
    });
  }
  ~ChoreRig() {
    done = true;
    wake.notify();
  }
  void ask_trim() {
    trim_asked = true;
    wake.notify();
  }
  static bool until(const std::function<bool()>& fn, std::chrono::milliseconds limit = 10s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms))
      if (fn()) return true;
    return fn();
  }
};

TEST(ServerChores, TrimsWhenAskedAndAtMostOncePerGap) {
  ChoreRig rig(300ms);
  rig.ask_trim();
  ASSERT_TRUE(ChoreRig::until([&] { return rig.trims == 1; }));
  auto first = Clock::now();
  rig.ask_trim();  // within the gap: held back, not forgotten
  ASSERT_TRUE(ChoreRig::until([&] { return rig.trims == 2; }));
  EXPECT_GE(Clock::now() - first, 290ms);
  EXPECT_FALSE(rig.trim_asked);
}

TEST(ServerChores, StopIsAskedAgainUntilTheListenerHasReturned) {
  ChoreRig rig(1s);
  rig.stop_asked = true;
  rig.wake.notify();
  // The first stop may have come too early for a listener still starting: it is repeated.
  ASSERT_TRUE(ChoreRig::until([&] { return rig.stops >= 3; }));
  rig.done = true;
  rig.wake.notify();
  rig.thread.join();
  int stops = rig.stops;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rig.stops, stops);
}

TEST(ServerChores, SleepsWhileNothingIsAsked) {
  ChoreRig rig(1s);
  ASSERT_TRUE(ChoreRig::until([&] { return rig.looks >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.looks, 1) << "the chore thread looked again without being woken";
  rig.ask_trim();
  ASSERT_TRUE(ChoreRig::until([&] { return rig.trims == 1; }));
  EXPECT_EQ(rig.stops, 0);
}

// ---- the whole server ----------------------------------------------------------------------------------------

// Context switches of every thread of a process so far: each is a wake-up (or a preemption).
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task : qmtest::fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

TEST(ServerAtRest, ItsThreadsSleepAndASignalStillStopsIt) {
  qmtest::TempDir data;
  qmtest::ServerProcess server({data.path()});  // watches this test process as its parent
  {
    auto cl = server.client();
    ASSERT_TRUE(cl.Get("/health"));
  }  // the connection closes: nothing is left for the server to serve
  std::this_thread::sleep_for(500ms);
  long before = context_switches(server.pid());
  std::this_thread::sleep_for(2s);
  long woke = context_switches(server.pid()) - before;
  // Looking around every 20 ms, as a sleeping loop does, would be 100 in these two seconds per thread.
  EXPECT_LT(woke, 20) << "the server woke " << woke << " times in 2 s with nothing to do";
  server.stop();
  EXPECT_EQ(server.exit_code(), 0) << server.output() << server.errors();
}

// A client that keeps its connection open between requests (as the app's and agents' HTTP clients do) costs the
// server nothing while it says nothing: no thread looks at it every few milliseconds, and its next request is
// still served on the same connection.
TEST(ServerAtRest, AnIdleKeptAliveConnectionCostsNoWakeUps) {
  qmtest::TempDir data;
  qmtest::ServerProcess server({data.path()});
  const std::string health =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  qmtest::RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(health));
  ASSERT_EQ(conn.read_reply().status, 200);
  std::this_thread::sleep_for(300ms);
  long before = context_switches(server.pid());
  std::this_thread::sleep_for(2s);  // within the server's keep-alive time (5 s)
  long woke = context_switches(server.pid()) - before;
  EXPECT_LT(woke, 20) << "the server woke " << woke << " times in 2 s holding one idle connection";
  ASSERT_TRUE(conn.send(health));
  EXPECT_EQ(conn.read_reply().status, 200);
}

}  // namespace
}  // namespace qm
