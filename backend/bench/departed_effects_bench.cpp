// Prints what effects runs nobody waits for cost: 16 apply-effects requests of a long chain sent at once, whose
// clients leave after 2 s. From the burst until the server is idle again (under a tenth of a processor over a
// second), its processor time and how long that took; then how many takes were stored that no client received
// (goal: none), and what the clients were answered before they left. Two rounds: the chain of reverb steps as long
// as a body allows (3000 steps over a 5 s take) and the longest a run may ask for (64 steps over a 60 s take).
//
//   backend_bench_departed_effects_bench [clients=16] [leave_after_s=2]
//
// QUILLMAR_SERVER_BIN runs another build (e.g. one from before runs were bounded).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "audio_io.h"
#include "process_memory.h"
#include "test_server.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string tone_wav(double seconds, int rate) {
  qm::AudioBuffer a;
  a.sample_rate = rate;
  a.channels = 1;
  a.samples.resize(static_cast<size_t>(seconds * rate));
  for (size_t n = 0; n < a.samples.size(); ++n)
    a.samples[n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(n) / rate));
  return qm::encode_wav16(a);
}

void round(ServerProcess& server, int clients, int leave_after_s, int steps, double take_seconds) {
  auto c = server.client(std::chrono::seconds(120));
  auto imported = c.Post("/generate/import",
                         httplib::MultipartFormDataItems{{"file", tone_wav(take_seconds, 24000), "t.wav", "audio/wav"}});
  if (!imported || imported->status != 200) {
    std::printf("  the take could not be imported\n");
    return;
  }
  const std::string gen = json::parse(imported->body)["id"];
  json chain = json::array();
  for (int i = 0; i < steps; ++i) chain.push_back({{"type", "reverb"}, {"enabled", true}, {"params", {{"room_size", 0.8}}}});
  const std::string body = json{{"effects_chain", chain}}.dump();

  const long cpu_before = cpu_ms(server.pid());
  const auto burst = Clock::now();
  std::vector<int> statuses(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      auto client = server.client(std::chrono::seconds(leave_after_s));
      auto r = client.Post("/generations/" + gen + "/versions/apply-effects", body, "application/json");
      statuses[static_cast<size_t>(i)] = r ? r->status : 0;
    });
  for (auto& t : threads) t.join();
  // Idle: under 100 ms of processor time over a second.
  for (long last = cpu_ms(server.pid()); seconds_since(burst) < 1800;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = cpu_ms(server.pid());
    if (now - last < 100) break;
    last = now;
  }
  const double settled_s = seconds_since(burst);
  const double cpu_s = (cpu_ms(server.pid()) - cpu_before) / 1000.0;
  auto versions = server.client(std::chrono::seconds(60)).Get("/generations/" + gen + "/versions");
  const size_t takes = versions ? json::parse(versions->body).size() : 0;
  int left = 0, ok = 0, refused = 0, busy = 0;
  for (int s : statuses) {
    if (s == 0) ++left;
    else if (s == 200) ++ok;
    else if (s == 503) ++busy;
    else ++refused;
  }
  std::printf("  %d reverb steps over %.0f s: processor time %.1f s, idle again after %.1f s; takes stored for "
              "clients that left: %zu (goal: 0)\n",
              steps, take_seconds, cpu_s, settled_s, takes - 1 - static_cast<size_t>(ok));
  std::printf("    answers before leaving: %d left, %d ok, %d refused (422), %d busy (503)\n", left, ok, refused, busy);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16;
  const int leave_after_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  std::printf("%d apply-effects runs at once, clients leaving after %d s\n", clients, leave_after_s);
  round(server, clients, leave_after_s, 3000, 5);
  round(server, clients, leave_after_s, 64, 60);
  return 0;
}
