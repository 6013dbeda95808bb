// Prints how the server holds many clients at once: GET /profiles throughput with 1, 4 and 8 clients on kept-alive
// connections (reads run side by side, so 8 clients should reach at least 3 times the rate of one on 4 or more
// cores), the same with 8 client processes (the clients then share no allocator or scheduler with each other), and
// the latency of bursts of 64 connections opened at the same moment, each asking once (the listen queue must take
// the whole burst: an overflow shows as answers after a second, the clients' handshake retry).
//
// With QUILLMAR_REFERENCE_SERVER_BIN set to another build of the server (one from before a change), the 8-process
// figure, the one-client kept-alive figure and the latency of /health on an idle server (asked every 20 ms, on one
// kept-alive connection and on a new connection each time) are also taken from it, in rounds that alternate with
// this build's so that both see the same machine load, and the medians and their ratio are printed.
//
//   backend_bench_clients_bench [seconds per client count=5] [bursts=10] [reference rounds=5]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

#include "process_memory.h"
#include "test_server.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

double throughput(const ServerProcess& server, int clients, int seconds, long& failures) {
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> answered{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t)
    pool.emplace_back([&] {
      auto c = server.client();
      c.set_keep_alive(true);
      while (!stop) {
        auto r = c.Get("/profiles");
        if (!measuring) continue;
        if (r && r->status == 200) ++answered;
        else ++failed;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connections open, caches warm
  measuring = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long count = answered.load();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : pool) t.join();
  failures = failed;
  return static_cast<double>(count) / elapsed;
}

struct Rate {
  double per_second = 0;
  double server_cpu_us = 0;  // the server's processor time per answer
};

// The same from `processes` client processes, each on one kept-alive connection; answers are counted from half a
// second after the start (connections open, caches warm) for `seconds`.
Rate process_throughput(const ServerProcess& server, int processes, int seconds, long& failures) {
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < processes; ++p) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      long counts[2] = {0, 0};  // answered, failed
      auto c = server.client();
      c.set_keep_alive(true);
      for (auto now = Clock::now(); now < end; now = Clock::now()) {
        auto r = c.Get("/profiles");
        if (Clock::now() >= start) ++counts[r && r->status == 200 ? 0 : 1];
      }
      (void)!::write(pipe_fds[1], counts, sizeof counts);
      ::_exit(0);  // nothing of the parent's (its server among them) is the child's to end
    }
    ::close(pipe_fds[1]);
    children.emplace_back(pid, pipe_fds[0]);
  }
  std::this_thread::sleep_until(start);
  const long cpu_start = cpu_ms(server.pid());
  std::this_thread::sleep_until(end);
  const long cpu = cpu_ms(server.pid()) - cpu_start;
  long answered = 0;
  for (auto [pid, fd] : children) {
    long counts[2] = {0, 0};
    (void)!::read(fd, counts, sizeof counts);
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    answered += counts[0];
    failures += counts[1];
  }
  return {static_cast<double>(answered) / seconds,
          answered ? 1000.0 * static_cast<double>(cpu) / static_cast<double>(answered) : 0};
}

// Milliseconds of `count` GET /health on an otherwise idle server, one every 20 ms, on one kept-alive connection or
// on a new connection each (as the shell's supervisor asks).
std::vector<double> idle_health(const ServerProcess& server, int count, bool kept_alive) {
  std::vector<double> ms;
  auto kept = server.client();
  kept.set_keep_alive(true);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto fresh = server.client();
    auto t0 = Clock::now();
    auto r = (kept_alive ? kept : fresh).Get("/health");
    if (r && r->status == 200) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5)];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// A server of `binary` (empty: the one under test) with ten voices to list.
std::unique_ptr<ServerProcess> start_with_profiles(const TempDir& data, const std::string& binary = "") {
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  opts.binary = binary;
  auto server = std::make_unique<ServerProcess>(opts);
  auto c = server->client();
  for (int i = 0; i < 10; ++i) {
    auto r = c.Post("/profiles", json({{"name", "Voice " + std::to_string(i)}, {"language", "en"}}).dump(),
                    "application/json");
    if (!r || r->status != 200) throw std::runtime_error("profile creation failed");
  }
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  constexpr int kBurst = 64;
  constexpr int kProcesses = 8;

  TempDir data;
  auto server_owner = start_with_profiles(data);
  ServerProcess& server = *server_owner;

  std::printf("quillmar-server, GET /profiles (10 profiles), %u cores, load average %s at the start\n",
              std::thread::hardware_concurrency(), load_average().c_str());
  double one = 0;
  long failures = 0;
  for (int clients : {1, 4, 8}) {
    long failed = 0;
    double rate = throughput(server, clients, seconds, failed);
    if (clients == 1) one = rate;
    failures += failed;
    std::printf("  %d client%s on kept-alive connections: %8.0f requests/s  (%.2fx of one client, %ld failed)\n",
                clients, clients == 1 ? " " : "s", rate, one > 0 ? rate / one : 0.0, failed);
  }
  {
    long failed = 0;
    Rate rate = process_throughput(server, kProcesses, seconds, failed);
    failures += failed;
    std::printf(
        "  %d client processes, kept alive:  %8.0f requests/s  (%ld failed; server %.0f us of processor per answer)\n",
        kProcesses, rate.per_second, failed, rate.server_cpu_us);
  }

  std::vector<double> ms;
  long burst_failures = 0;
  for (int b = 0; b < bursts; ++b) {
    std::latch go(kBurst + 1);
    std::vector<double> mine(kBurst, -1);
    std::vector<std::thread> pool;
    Clock::time_point start;
    for (int t = 0; t < kBurst; ++t)
      pool.emplace_back([&, t] {
        go.arrive_and_wait();
        auto c = server.client();
        auto r = c.Get("/profiles");
        if (r && r->status == 200)
          mine[static_cast<size_t>(t)] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    start = Clock::now();
    go.arrive_and_wait();
    for (auto& t : pool) t.join();
    for (double v : mine) {
      if (v < 0) ++burst_failures;
      else ms.push_back(v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("  %d bursts of %d new connections at once: p50 %.1f ms, p99 %.1f ms, max %.1f ms  (%ld failed)\n",
              bursts, kBurst, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), burst_failures);

  if (const char* reference_bin = std::getenv("QUILLMAR_REFERENCE_SERVER_BIN"); reference_bin && *reference_bin) {
    TempDir reference_data;
    auto reference = start_with_profiles(reference_data, reference_bin);
    std::printf("\n%d client processes, kept alive, %d s rounds alternating with the reference build %s:\n", kProcesses,
                seconds, reference_bin);
    std::vector<double> ours, theirs, our_cpu, their_cpu;
    for (int r = 0; r < rounds; ++r) {
      long failed = 0;
      Rate a = process_throughput(server, kProcesses, seconds, failed);
      Rate b = process_throughput(*reference, kProcesses, seconds, failed);
      failures += failed;
      ours.push_back(a.per_second);
      theirs.push_back(b.per_second);
      our_cpu.push_back(a.server_cpu_us);
      their_cpu.push_back(b.server_cpu_us);
      std::printf(
          "  round %d: this build %8.0f requests/s (%3.0f us), reference %8.0f requests/s (%3.0f us): %.2fx;"
          " load average %s\n",
          r + 1, a.per_second, a.server_cpu_us, b.per_second, b.server_cpu_us,
          a.per_second / std::max(1.0, b.per_second), load_average().c_str());
      std::fflush(stdout);
    }
    const double a = percentile(ours, 0.5), b = percentile(theirs, 0.5);
    std::printf(
        "  medians: this build %.0f requests/s, reference %.0f requests/s: %.2fx; server processor time per"
        " answer %.0f us, reference %.0f us\n",
        a, b, a / std::max(1.0, b), percentile(our_cpu, 0.5), percentile(their_cpu, 0.5));

    std::vector<double> our_one, their_one;
    for (int r = 0; r < rounds; ++r) {
      long failed = 0;
      our_one.push_back(throughput(server, 1, seconds, failed));
      their_one.push_back(throughput(*reference, 1, seconds, failed));
      failures += failed;
    }
    const double a1 = percentile(our_one, 0.5), b1 = percentile(their_one, 0.5);
    std::printf(
        "1 client, kept alive, %d rounds of %d s alternating: this build %.0f requests/s, reference %.0f: %.2fx\n",
        rounds, seconds, a1, b1, a1 / std::max(1.0, b1));

    for (bool kept_alive : {true, false}) {
      std::vector<double> our_ms, their_ms;
      for (int r = 0; r < rounds; ++r) {
        auto mine = idle_health(server, 200, kept_alive);
        auto ref = idle_health(*reference, 200, kept_alive);
        our_ms.insert(our_ms.end(), mine.begin(), mine.end());
        their_ms.insert(their_ms.end(), ref.begin(), ref.end());
      }
      const double p50 = percentile(our_ms, 0.5), ref50 = percentile(their_ms, 0.5);
      std::printf(
          "idle /health every 20 ms, %s, %d rounds alternating: this build p50 %.3f ms p99 %.3f ms, reference p50"
          " %.3f ms p99 %.3f ms: p50 %.2fx\n",
          kept_alive ? "one kept-alive connection" : "a new connection each", rounds, p50, percentile(our_ms, 0.99),
          ref50, percentile(their_ms, 0.99), p50 / std::max(1e-9, ref50));
    }
  }
  std::printf("load average %s at the end\n", load_average().c_str());
  return failures + burst_failures == 0 ? 0 : 1;
}
