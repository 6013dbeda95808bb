// Prints how the server holds many clients at once: GET /profiles throughput with 1, 4 and 8 clients on kept-alive
// connections (reads run side by side, so 8 clients should reach at least 3 times the rate of one on 4 or more
// cores), and the latency of bursts of 64 connections opened at the same moment, each asking once (the listen
// queue must take the whole burst: an overflow shows as answers after a second, the clients' handshake retry).
//
//   backend_bench_clients_bench [seconds per client count=5] [bursts=10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  constexpr int kBurst = 64;

  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  {
    auto c = server.client();
    for (int i = 0; i < 10; ++i) {
      auto r = c.Post("/profiles", json({{"name", "Voice " + std::to_string(i)}, {"language", "en"}}).dump(),
                      "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "profile creation failed\n");
        return 1;
      }
    }
  }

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
  std::printf("load average %s at the end\n", load_average().c_str());
  return failures + burst_failures == 0 ? 0 : 1;
}
