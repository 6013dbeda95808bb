// Prints what a burst of dictated takes costs everyone else: 100 takes sent at once (POST /captures, source
// dictation, 5 s of speech each), whose clients wait 4 s for their answer and then leave. From the burst until the
// server has settled, /health is asked every 50 ms, one request at a time on a new connection: the worst time it
// took (goal: under 1 s; an idle server answers in about a millisecond) and the median. Then what became of the
// takes: answered with words, refused as busy (to be sent again), or left by their client, and of those how many were
// stored without words and how many were decoded all the same (goal: none). Last, the server's resident memory at
// rest before the burst, at its highest during it, and 30 s after it settled (does it come back?).
//
//   backend_bench_take_burst_bench [takes=100] [leave_after_s=4]
//
// QUILLMAR_SERVER_BIN runs another build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "process_memory.h"
#include "raw_connection.h"
#include "spoken_text.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

enum class Fate { words, without_words, busy, other, left };

// Sends the take and waits `patience` for its answer; a client that has none by then leaves.
Fate send_take(int port, const std::string& wav, std::chrono::seconds patience, int n) {
  RawConnection conn(port, static_cast<int>(patience.count()));
  if (!conn.send(multipart_request("/captures", wav, {{"source", "dictation"}, {"take_id", "burst-" + std::to_string(n)}})))
    return Fate::other;
  const RawReply reply = conn.read_reply();
  if (reply.status == 0) return Fate::left;
  if (reply.status == 503) return Fate::busy;
  const json capture = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !capture.is_object()) return Fate::other;
  return capture["transcription_error"].is_null() ? Fate::words : Fate::without_words;
}

}  // namespace

int main(int argc, char** argv) {
  const int takes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const auto patience = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 4);
  TempDir scratch, data;
  const std::string wav = speech_wav(scratch.path(), 5);
  if (wav.empty()) {
    std::printf("espeak-ng is not installed: nothing to measure\n");
    return 0;
  }
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  {  // the model loaded once, as it is in use
    auto c = server.client(std::chrono::seconds(120));
    c.Post("/transcribe", httplib::MultipartFormDataItems{{"file", wav, "take.wav", "audio/wav"}});
  }

  std::atomic<bool> settled{false};
  std::mutex mu;
  std::vector<double> health_s;
  int health_failed = 0;
  const long rest_kib = rss_kib(server.pid());
  long peak_kib = rest_kib;
  std::thread health([&] {
    while (!settled) {
      peak_kib = std::max(peak_kib, rss_kib(server.pid()));
      const auto asked = Clock::now();
      auto r = server.client(std::chrono::seconds(300)).Get("/health");
      std::lock_guard lock(mu);
      health_s.push_back(seconds_since(asked));
      if (!r || r->status != 200) ++health_failed;
      std::this_thread::sleep_until(asked + std::chrono::milliseconds(50));
    }
  });

  const auto burst = Clock::now();
  std::vector<Fate> fates(static_cast<std::size_t>(takes));
  std::vector<std::thread> clients;
  for (int i = 0; i < takes; ++i)
    clients.emplace_back([&, i] { fates[static_cast<std::size_t>(i)] = send_take(server.port(), wav, patience, i); });
  for (auto& t : clients) t.join();
  // Settled once the captures stored stop changing, with /health answered promptly.
  json list;
  for (int same = 0, last = -1; same < 4 && seconds_since(burst) < 600; std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
    auto r = server.client(std::chrono::seconds(300)).Get("/captures?limit=1000");
    list = r ? json::parse(r->body, nullptr, false) : json();
    const int total = list.is_object() ? list.value("total", -1) : -1;
    same = total == last ? same + 1 : 0;
    last = total;
  }
  settled = true;
  health.join();
  const double burst_s = seconds_since(burst);

  int count[5] = {};
  for (Fate f : fates) ++count[static_cast<int>(f)];
  int stored_with_words = 0, stored_without = 0;
  for (const auto& c : list.value("items", json::array()))
    ++(c["transcription_error"].is_null() ? stored_with_words : stored_without);
  std::sort(health_s.begin(), health_s.end());
  const double worst = health_s.empty() ? 0 : health_s.back();
  const double median = health_s.empty() ? 0 : health_s[health_s.size() / 2];

  std::printf("burst of %d dictated takes (5 s of speech each, clients leaving after %lld s), settled in %.0f s\n", takes,
              static_cast<long long>(patience.count()), burst_s);
  std::printf("  /health during the burst: worst %.2f s, median %.3f s, %zu asked, %d failed  (goal: worst < 1 s)\n",
              worst, median, health_s.size(), health_failed);
  std::printf("  takes: %d answered with words, %d answered without words, %d refused as busy (sent again later), "
              "%d other answers, %d left without an answer\n",
              count[0], count[1], count[2], count[3], count[4]);
  std::printf("  of those left: %d stored without words, %d decoded all the same  (goal: 0 decoded)\n",
              stored_without - count[1], std::max(0, stored_with_words - count[0]));
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::printf("  resident memory: %.1f MB at rest, %.1f MB at most during the burst, %.1f MB 30 s after it settled\n",
              rest_kib / 1024.0, peak_kib / 1024.0, rss_kib(server.pid()) / 1024.0);
  return 0;
}
