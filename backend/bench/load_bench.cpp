// Prints the server's resident memory before and after a sustained load of many clients mixing reads and writes,
// with the requests per second and the 95th-percentile latency of each kind of request.
//
//   backend_bench_load_bench [seconds=60] [clients=50]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core_fixture.h"
#include "process_memory.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a resident-memory reading in KiB to MiB for printing, e.g. 204800 KiB gives 200.0 MiB.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Results for one kind of request: the latency in milliseconds of every request made, failed ones
// included, so the size of ms is the request count; failures counts those without a 200 answer.
struct Tally {
  std::vector<double> ms;
  long failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // std::atoi gives 0 for text that is not a number, so such arguments and any below 1 become 1,
  // e.g. "abc" runs for one second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;

  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);

  // A few voices with a sample each, and some imported takes, so reads return real records.
  std::vector<std::string> profiles;
  {
    // Seeding aborts on the first failed profile, so profiles always holds all ten ids once the
    // workers start, and their rng() % profiles.size() never divides by zero; sample and import
    // failures are not checked.
    auto c = server.client();
    for (int i = 0; i < 10; ++i) {
      auto r = c.Post("/profiles", json({{"name", "Voice " + std::to_string(i)}, {"language", "en"}}).dump(),
                      "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "profile creation failed\n");
        return 1;
      }
      profiles.push_back(json::parse(r->body)["id"]);
      c.Post("/profiles/" + profiles.back() + "/samples",
             httplib::MultipartFormDataItems{{"file", tone_wav(2.0), "s.wav", "audio/wav"}, {"reference_text", "x", "", ""}});
      c.Post("/generate/import", httplib::MultipartFormDataItems{{"file", tone_wav(3.0, 24000), "g.wav", "audio/wav"}});
    }
  }
  // Built once and only read by every worker, so each upload sends the same 5 s WAV bytes.
  const std::string upload = tone_wav(5.0, 48000);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The baseline is taken after the ten voices, samples and imports exist, so growth is measured
  // from a server already holding them.
  long before = rss_kib(server.pid());

  // The mutex guards only tallies, which each worker touches once, after stop; stop is read by
  // every worker before each request.
  std::mutex mutex;
  std::map<std::string, Tally> tallies;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t)
    pool.emplace_back([&, t] {
      // Each thread gets its own fixed seed (t=0 gives 1, t=1 gives 7920, t=2 gives 15839), so
      // every run repeats the same sequence of picks per thread.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      auto c = server.client();
      c.set_keep_alive(true);
      // Per-thread results, kept without locking while requests run and merged into tallies once
      // at the end.
      std::map<std::string, Tally> mine;
      // A stack of the profiles this thread created: uploads go to the newest and deletes pop the
      // newest, so deletes never touch the seeded voices other threads read.
      std::vector<std::string> own_profiles;
      while (!stop) {
        // pick spreads requests as 30 % profile lists, 20 % history, 10 % health, 10 % sample
        // audio, 10 % creates, 8 % updates, 7 % uploads and 5 % deletes.
        int pick = static_cast<int>(rng() % 100);
        std::string kind;
        auto start = Clock::now();
        bool ok = false;
        const size_t voice = rng() % profiles.size();
        const std::string& pid = profiles[voice];
        if (pick < 30) {
          kind = "GET /profiles";
          auto r = c.Get("/profiles");
          ok = r && r->status == 200;
        } else if (pick < 50) {
          kind = "GET /history";
          auto r = c.Get("/history?limit=50");
          ok = r && r->status == 200;
        } else if (pick < 60) {
          kind = "GET /health";
          auto r = c.Get("/health");
          ok = r && r->status == 200;
        } else if (pick < 70) {
          // Two requests are timed as one; if the list is empty or not an array, only the list
          // request is timed and ok keeps its result.
          kind = "GET sample audio";
          auto list = c.Get("/profiles/" + pid + "/samples");
          ok = list && list->status == 200;
          if (ok) {
            auto samples = json::parse(list->body, nullptr, false);
            if (samples.is_array() && !samples.empty()) {
              auto r = c.Get("/samples/" + samples[0]["id"].get<std::string>());
              ok = r && r->status == 200;
            }
          }
        } else if (pick < 80) {
          kind = "POST /profiles";
          auto r = c.Post("/profiles",
                          json({{"name", "Load " + std::to_string(t) + "-" + std::to_string(rng())}, {"language", "en"}})
                              .dump(),
                          "application/json");
          ok = r && r->status == 200;
          if (ok) own_profiles.push_back(json::parse(r->body)["id"]);
        } else if (pick < 88) {
          kind = "PUT /profiles/{id}";
          // The voice keeps its own name: another's would be refused as taken.
          auto r = c.Put("/profiles/" + pid,
                         json({{"name", "Voice " + std::to_string(voice)}, {"language", "en"}, {"description", "load"}})
                             .dump(),
                         "application/json");
          ok = r && r->status == 200;
        } else if (pick < 95) {
          kind = "POST sample upload (5 s WAV)";
          const std::string& target = own_profiles.empty() ? pid : own_profiles.back();
          auto r = c.Post("/profiles/" + target + "/samples",
                          httplib::MultipartFormDataItems{{"file", upload, "u.wav", "audio/wav"},
                                                          {"reference_text", "load", "", ""}});
          ok = r && r->status == 200;
        } else {
          kind = "DELETE /profiles/{id}";
          // With nothing of its own to delete the turn is skipped unrecorded, so the DELETE count
          // and rate cover only real deletions.
          if (own_profiles.empty()) continue;
          auto r = c.Delete("/profiles/" + own_profiles.back());
          // Popped whether or not the delete succeeded, so a failed delete is not retried.
          own_profiles.pop_back();
          ok = r && r->status == 200;
        }
        // The latency covers the whole branch, including building and parsing JSON, not only the
        // network round trip.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto& tally = mine[kind];
        tally.ms.push_back(ms);
        if (!ok) ++tally.failures;
      }
      std::lock_guard lock(mutex);
      for (auto& [k, v] : mine) {
        auto& all = tallies[k];
        all.ms.insert(all.ms.end(), v.ms.begin(), v.ms.end());
        all.failures += v.failures;
      }
    });

  // Memory is sampled every 250 ms while the load runs, so a spike shorter than that can be
  // missed.
  long peak = before;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    peak = std::max(peak, rss_kib(server.pid()));
  }
  stop = true;
  // Workers finish the request in hand after stop, so elapsed, taken after the joins, runs
  // slightly past the requested seconds.
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long right_after = rss_kib(server.pid());
  // Comparing right_after with settled shows how much memory the server gives back in the 5 s
  // after the load.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long settled = rss_kib(server.pid());

  std::printf("%d clients for %d s against quillmar-server\n", clients, seconds);
  std::vector<double> all;
  long failures = 0;
  for (auto& [kind, tally] : tallies) {
    std::sort(tally.ms.begin(), tally.ms.end());
    // A kind is only recorded once a request is pushed, so ms is never empty here; the index is
    // floor(0.95 × (n − 1)), e.g. 1000 requests give index 949.
    double p95 = tally.ms.empty() ? 0 : tally.ms[static_cast<size_t>(0.95 * (tally.ms.size() - 1))];
    std::printf("  %-30s %8zu requests %8.0f/s  p95 %8.1f ms  (%ld failed)\n", kind.c_str(), tally.ms.size(),
                tally.ms.size() / elapsed, p95, tally.failures);
    // All latencies are pooled for an overall p95 that weights each kind by how often it ran.
    all.insert(all.end(), tally.ms.begin(), tally.ms.end());
    failures += tally.failures;
  }
  std::sort(all.begin(), all.end());
  double p95 = all.empty() ? 0 : all[static_cast<size_t>(0.95 * (all.size() - 1))];
  std::printf("all requests: %.0f requests/s, p95 %.1f ms, %ld failed\n", all.size() / elapsed, p95, failures);
  std::printf("RSS before %.1f MiB, peak %.1f MiB, right after %.1f MiB, 5 s later %.1f MiB\n", mib(before),
              mib(peak), mib(right_after), mib(settled));
  // The exit status is 1 if any request of any kind failed.
  return failures == 0 ? 0 : 1;
}
