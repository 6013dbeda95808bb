// Prints what a story export costs the server in resident memory: the highest it reached during the export less
// what it had just before (sampled every 5 ms), for stories of 10 minutes and of 2 hours, laid out two ways: one
// 10 s take moved so that it ends there (the rest silence), and takes of 10 minutes laid end to end. Then four
// exports of the 2 hour story at once. Goal: at most 64 MB more for a 2 hour story.
//
//   backend_bench_export_bench
//
// QUILLMAR_SERVER_BIN runs another build.
#include <algorithm>
#include <atomic>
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

constexpr int kRate = 16000;

std::string tone_wav(double seconds) {
  qm::AudioBuffer a;
  a.sample_rate = kRate;
  a.samples.resize(static_cast<size_t>(seconds * kRate));
  for (size_t n = 0; n < a.samples.size(); ++n)
    a.samples[n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(n) / kRate));
  return qm::encode_wav16(a);
}

json send(httplib::Client& c, const std::string& method, const std::string& path, const json& body = json::object()) {
  auto r = method == "POST" ? c.Post(path, body.dump(), "application/json") : c.Put(path, body.dump(), "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "%s %s failed: %s\n", method.c_str(), path.c_str(), r ? r->body.c_str() : "no answer");
    std::exit(1);
  }
  return json::parse(r->body);
}

std::string import_take(httplib::Client& c, const std::string& wav) {
  auto r = c.Post("/generate/import", httplib::MultipartFormDataItems{{"file", wav, "take.wav", "audio/wav"}});
  if (!r || r->status != 200) {
    std::fprintf(stderr, "import failed: %s\n", r ? r->body.c_str() : "no answer");
    std::exit(1);
  }
  return json::parse(r->body)["id"];
}

// A story of the takes in `generations`, each started at the time beside it.
std::string make_story(httplib::Client& c, const std::string& name,
                       const std::vector<std::pair<std::string, int64_t>>& clips) {
  const std::string story = send(c, "POST", "/stories", {{"name", name}})["id"];
  for (const auto& [generation, start_ms] : clips) {
    const std::string item = send(c, "POST", "/stories/" + story + "/items", {{"generation_id", generation}})["id"];
    send(c, "PUT", "/stories/" + story + "/items/" + item + "/move", {{"start_time_ms", start_ms}, {"track", 0}});
  }
  return story;
}

struct Measured {
  double rise_mb = 0, seconds = 0;
  size_t bytes = 0;
  int failed = 0;
};

// `at_once` exports of the story side by side, the server's memory watched meanwhile.
Measured export_story(ServerProcess& server, const std::string& story, int at_once) {
  const long rest = rss_kib(server.pid());
  std::atomic<long> peak{rest};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Measured m;
  std::atomic<size_t> bytes{0};
  std::atomic<int> failed{0};
  const auto began = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < at_once; ++i)
    clients.emplace_back([&] {
      auto c = server.client(std::chrono::seconds(600));
      size_t got = 0;
      auto r = c.Get("/stories/" + story + "/export-audio", [&](const char*, size_t n) {
        got += n;
        return true;
      });
      if (!r || r->status != 200) ++failed;
      bytes = got;
    });
  for (auto& t : clients) t.join();
  m.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  done = true;
  watch.join();
  m.rise_mb = static_cast<double>(peak - rest) / 1024.0;
  m.bytes = bytes;
  m.failed = failed;
  return m;
}

void print(const char* what, const Measured& m) {
  std::printf("  %-52s %7.1f MB more at most  (%.0f MB of WAV, %.1f s%s)\n", what, m.rise_mb,
              static_cast<double>(m.bytes) / 1e6, m.seconds, m.failed ? ", some FAILED" : "");
}

}  // namespace

int main() {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  auto c = server.client(std::chrono::seconds(600));

  const std::string short_take = import_take(c, tone_wav(10));
  const std::string long_take = import_take(c, tone_wav(600));
  constexpr int64_t kTenMinutes = 600'000, kTwoHours = 7'200'000;
  const std::string late_10 = make_story(c, "Late ten", {{short_take, kTenMinutes - 10'000}});
  const std::string late_120 = make_story(c, "Late two hours", {{short_take, kTwoHours - 10'000}});
  std::vector<std::pair<std::string, int64_t>> end_to_end;
  for (int64_t at = 0; at < kTwoHours; at += kTenMinutes) end_to_end.push_back({long_take, at});
  const std::string full_10 = make_story(c, "Full ten", {end_to_end.front()});
  const std::string full_120 = make_story(c, "Full two hours", end_to_end);

  // One export first, so that what the first of any kind sets up (threads, the allocator's arenas) is at rest.
  export_story(server, late_10, 1);
  std::printf("story export, resident memory of the server (16 kHz mono takes; goal: at most 64 MB more for 2 h)\n");
  print("10 min: a 10 s take ending at 10 min", export_story(server, late_10, 1));
  print("10 min: one 10 min take", export_story(server, full_10, 1));
  print("2 h: a 10 s take ending at 2 h", export_story(server, late_120, 1));
  print("2 h: twelve 10 min takes end to end", export_story(server, full_120, 1));
  print("2 h: a 10 s take ending at 2 h, four exports at once", export_story(server, late_120, 4));
  return 0;
}
