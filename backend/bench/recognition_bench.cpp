// Prints what long recognitions cost the server, and what they cost others:
//  1. A client that leaves: POST /transcribe of ten minutes of speech, whose client closes its connection 2 s after
//     sending it. The server's processor use (% of one core) in the second before 1, 5 and 10 s after it left;
//     goal: at most 10 % by 10 s.
//  2. A short take beside long recognitions: a 3 s dictated take (POST /captures, source dictation) while eight
//     ten-minute captures whose clients left and two ten-minute /transcribe calls whose clients wait are being
//     recognised. How soon it is answered, and whether with its words (goal: never "busy"); how many of the
//     captures whose clients left are stored by then.
//  3. Memory: the server's resident memory after one short capture, and 30 s after three ten-minute recordings
//     were recognised; goal: within 150 MB of the first.
//
//   backend_bench_recognition_bench [minutes=10]
//
// The speech is espeak-ng's (en-us), repeated to the length wanted. QUILLMAR_SERVER_BIN runs another build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "audio_io.h"
#include "core_fixture.h"
#include "process_memory.h"
#include "raw_connection.h"
#include "spoken_text.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

// Sends the request and closes the connection `after` later, without reading the answer.
void send_and_leave(int port, const std::string& request, std::chrono::milliseconds after) {
  RawConnection conn(port);
  conn.send(request);
  std::this_thread::sleep_for(after);
}

// % of one core the process used over the last `window`.
double cpu_percent(pid_t pid, std::chrono::milliseconds window) {
  const long before = cpu_ms(pid);
  std::this_thread::sleep_for(window);
  return 100.0 * static_cast<double>(cpu_ms(pid) - before) / static_cast<double>(window.count());
}

double mb(long kib) { return static_cast<double>(kib) * 1.024 / 1000; }

std::unique_ptr<ServerProcess> start(const TempDir& data) {
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  return std::make_unique<ServerProcess>(opts);
}

void departed_client(const std::string& long_wav) {
  TempDir data;
  auto server = start(data);
  send_and_leave(server->port(), qmtest::multipart_request("/transcribe", long_wav, {}), std::chrono::seconds(2));
  const auto left = Clock::now();
  std::printf("departed client: POST /transcribe of %.0f MB of speech, client gone 2 s after sending\n",
              static_cast<double>(long_wav.size()) / 1e6);
  for (int at : {1, 5, 10}) {
    std::this_thread::sleep_until(left + std::chrono::seconds(at - 1));
    std::printf("  server processor use in the second before +%d s: %.0f %% of a core%s\n", at,
                cpu_percent(server->pid(), std::chrono::seconds(1)), at == 10 ? "  (goal: <= 10 %)" : "");
  }
  std::fflush(stdout);
}

void short_take_beside_long_ones(const std::string& long_wav, const std::string& short_wav) {
  TempDir data;
  auto server = start(data);
  // Warm: the model is loaded once, as it is in use.
  {
    auto c = server->client(std::chrono::seconds(120));
    httplib::MultipartFormDataItems items{{"file", short_wav, "take.wav", "audio/wav"}};
    c.Post("/transcribe", items);
  }
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i)
    load.emplace_back([&] {
      send_and_leave(server->port(),
                     qmtest::multipart_request("/captures", long_wav, {{"source", "recording"}}), std::chrono::seconds(2));
    });
  for (int i = 0; i < 2; ++i)
    load.emplace_back([&] {
      auto c = server->client(std::chrono::seconds(900));
      httplib::MultipartFormDataItems items{{"file", long_wav, "long.wav", "audio/wav"}};
      c.Post("/transcribe", items);
    });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto sent = Clock::now();
  auto c = server->client(std::chrono::seconds(900));
  httplib::MultipartFormDataItems items{{"file", short_wav, "take.wav", "audio/wav"}, {"source", "dictation", "", ""}};
  auto r = c.Post("/captures", items);
  const double secs = std::chrono::duration<double>(Clock::now() - sent).count();
  std::string outcome = "no answer";
  if (r) {
    json cap = json::parse(r->body, nullptr, false);
    if (r->status != 200 || !cap.is_object())
      outcome = std::to_string(r->status) + " " + r->body.substr(0, 80);
    else if (!cap["transcription_error"].is_null())
      outcome = "stored without words: " + cap["transcription_error"].dump();
    else
      outcome = "words: \"" + cap.value("transcript_raw", "").substr(0, 50) + "\"";
  }
  auto list = json::parse(server->client().Get("/captures?limit=100")->body, nullptr, false);
  int kept = 0;
  for (const auto& cap : list["items"])
    if (cap["source"] == "recording") ++kept;
  std::printf("short take beside long recognitions (8 captures whose clients left, 2 /transcribe waited for)\n");
  std::printf("  3 s dictated take answered in %.1f s: %s  (goal: never busy)\n", secs, outcome.c_str());
  std::printf("  captures whose clients left, stored by then: %d of 8\n", kept);
  std::fflush(stdout);
  // The recognitions still running end with the server.
  server.reset();
  for (auto& t : load) t.join();
}

void memory_after_long_recognitions(const std::string& long_wav, const std::string& short_wav) {
  TempDir data;
  auto server = start(data);
  {
    auto c = server->client(std::chrono::seconds(120));
    httplib::MultipartFormDataItems items{{"file", short_wav, "take.wav", "audio/wav"}, {"source", "dictation", "", ""}};
    c.Post("/captures", items);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after_short = rss_kib(server->pid());
  const auto start_long = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      auto c = server->client(std::chrono::seconds(1800));
      httplib::MultipartFormDataItems items{{"file", long_wav, "long.wav", "audio/wav"}};
      c.Post("/transcribe", items);
    });
  for (auto& t : callers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start_long).count();
  const long right_after = rss_kib(server->pid());
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const long later = rss_kib(server->pid());
  std::printf("memory after long recognitions\n");
  std::printf("  after one short capture %.0f MB; three %.0f MB recordings recognised in %.0f s: %.0f MB right after, "
              "%.0f MB 30 s later (+%.0f MB; goal: <= +150 MB)\n",
              mb(after_short), static_cast<double>(long_wav.size()) / 1e6, secs, mb(right_after), mb(later),
              mb(later - after_short));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 10.0;
  TempDir scratch;
  const std::string long_wav = speech_wav(scratch.path(), minutes * 60);
  const std::string short_wav = speech_wav(scratch.path(), 3);
  if (long_wav.empty()) {
    std::printf("espeak-ng is not installed: nothing to measure\n");
    return 0;
  }
  departed_client(long_wav);
  short_take_beside_long_ones(long_wav, short_wav);
  memory_after_long_recognitions(long_wav, short_wav);
  return 0;
}
