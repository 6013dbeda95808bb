// Prints throughput of GET /profiles against the real server and the real-time factor of speech synthesis
// (in-process and end to end through POST /generate).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "test_server.h"
#include "tts.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

// Measures wall time on the steady clock, so clock adjustments cannot skew a figure, and returns
// fractional seconds.
static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int main() {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);

  // Keeps only the id of the last profile created ("Voice 19"); the POST /generate run at the end
  // uses it.
  std::string profile_id;
  {
    auto c = server.client();
    for (int i = 0; i < 20; ++i) {
      auto r = c.Post("/profiles", json({{"name", "Voice " + std::to_string(i)}, {"language", "en"}}).dump(),
                      "application/json");
      // Any failed creation ends the run with status 1 before any timing is printed.
      if (!r || r->status != 200) {
        std::fprintf(stderr, "profile creation failed\n");
        return 1;
      }
      profile_id = json::parse(r->body)["id"];
    }
  }

  // Every thread sends 400 requests, so the rate divides threads × 400 by elapsed seconds; 8
  // threads finishing in 2 s give 3200 / 2 = 1600 requests/s.
  for (int threads : {1, 4, 8}) {
    const int per_thread = 400;
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        auto c = server.client();
        c.set_keep_alive(true);
        for (int i = 0; i < per_thread; ++i) {
          auto r = c.Get("/profiles");
          // The counter is atomic because every thread increments it; failed requests still count
          // toward the printed rate.
          if (!r || r->status != 200) ++failures;
        }
      });
    for (auto& t : pool) t.join();
    // The interval runs from before the threads are created until the last join, so thread
    // start-up is included.
    double s = seconds_since(start);
    std::printf("GET /profiles (20 profiles), %d client thread(s): %.0f requests/s (%d failures)\n", threads,
                threads * per_thread / s, failures.load());
  }

  std::string paragraph =
      "The quick brown fox jumps over the lazy dog. Speech synthesis turns written text into audio, one sentence "
      "at a time, and joins the pieces with a short crossfade so that the seams cannot be heard.";
  qm::tts::Request req;
  req.text = paragraph;
  req.voice = qm::tts::choose_voice("qwen", "en", nullptr, "bench");
  // Called before the timed loop, so whatever it does falls outside both measured intervals.
  qm::tts::warm_up();
  // The same paragraph is synthesized at two chunk limits; the real-time factor is seconds taken
  // over seconds of audio, so 0.5 s for 10 s of audio gives 0.05.
  for (size_t chunk : {800u, 100u}) {
    req.max_chunk_chars = chunk;
    auto start = Clock::now();
    auto audio = qm::tts::synthesize(req);
    double s = seconds_since(start);
    std::printf("synthesis in process, %zu-char chunks: %.2f s of audio in %.3f s, real-time factor %.4f\n", chunk,
                audio.duration(), s, s / audio.duration());
  }

  auto c = server.client();
  // Timing starts before the POST, so the end-to-end figure covers the request, the synthesis and
  // the status stream.
  auto start = Clock::now();
  auto r = c.Post("/generate", json({{"profile_id", profile_id}, {"text", paragraph}}).dump(), "application/json");
  if (!r || r->status != 200) return 1;
  std::string id = json::parse(r->body)["id"];
  // Reads the status stream until its text contains "completed", waiting at most 120 s.
  auto text = read_sse(server, "/generate/" + id + "/status",
                       [](const std::string& t) { return t.find("\"completed\"") != std::string::npos; }, 120s);
  double s = seconds_since(start);
  double duration = 0;
  // If several completed events arrive, the last one's duration is kept; with none, duration stays
  // 0 and the factor prints as 0 instead of dividing by zero.
  for (auto& [name, ev] : sse_events(text))
    if (ev.value("status", "") == "completed") duration = ev.value("duration", 0.0);
  std::printf("POST /generate to completed status: %.2f s of audio in %.3f s, real-time factor %.4f\n", duration, s,
              duration > 0 ? s / duration : 0.0);
  return 0;
}
