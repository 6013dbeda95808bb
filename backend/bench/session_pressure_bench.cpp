// Prints how dictation's transcription sessions hold up beside agents' work:
//  1. /health latency (p50, p99, max) while one append carries 3 minutes of a take and 70 more appends to the same
//     session arrive at once; goal: p99 under 100 ms.
//  2. /health latency while 70 sessions are asked for at once as two agents transcribe 5 minutes of speech each
//     and one session lies abandoned; how each open was answered and how long it took (goal: p99 under 100 ms, no
//     open waiting for the agents).
//  3. How soon a take opens a session after three were abandoned (every place taken by them).
//
//   backend_bench_session_pressure_bench [appends=70] [opens=70]
//
// QUILLMAR_SERVER_BIN runs another build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "audio_io.h"
#include "speech_recognizer.h"
#include "test_server.h"
#include "wav_bytes.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds since t, as a fraction, for latencies.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest-rank percentile on a sorted copy, leaving the caller's vector unordered; the index is
// ceil(p/100 × n) − 1, e.g. 200 polls at p99 give index 197, and p100 gives the maximum. An empty
// vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Each sample becomes two little-endian bytes; the cast to uint16_t keeps the two's-complement
// bits, so −1 becomes FF FF.
std::string le_bytes(const std::vector<int16_t>& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (int16_t v : s) put_le(out, static_cast<uint16_t>(v), 2);
  return out;
}

// Speech of espeak-ng at 16 kHz, said again and again until it lasts `seconds`.
std::vector<int16_t> speech(double seconds) {
  TempDir dir;
  const fs::path file = dir.path() / "s.wav";
  // The path is put in single quotes for the shell; if the command fails, the whole bench exits,
  // since every part needs speech.
  const std::string cmd = "espeak-ng -v en-us -w '" + file.string() +
                          "' 'The nightly build finished and every one of the tests passed again. Please send the "
                          "report to my manager tomorrow, and we are going to the park after lunch.' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng is needed\n");
    std::exit(1);
  }
  // Decoded, mixed down to mono, resampled to the recognizer's rate, then each float converted to
  // a 16-bit sample as the recognizer takes it.
  qm::AudioBuffer a = qm::resample(qm::to_mono(qm::decode_audio(slurp(file))), qm::kRecognizerSampleRate);
  std::vector<int16_t> once;
  for (float s : a.samples) once.push_back(qm::recognizer_sample(s));
  std::vector<int16_t> out;
  while (static_cast<double>(out.size()) < seconds * qm::kRecognizerSampleRate) out.insert(out.end(), once.begin(), once.end());
  out.resize(static_cast<size_t>(seconds * qm::kRecognizerSampleRate));
  return out;
}

// The header declares 2 bytes per sample and a RIFF size of data + 36; e.g. 300 s at 16 kHz gives
// 9,600,000 data bytes.
std::string wav16k(const std::vector<int16_t>& s) {
  const auto data = static_cast<uint32_t>(s.size() * 2);
  return wav_header(16000, data, data + 36) + le_bytes(s);
}

// Polls /health as the shell's supervisor does (a new connection each time) for `seconds`.
struct HealthPoller {
  HealthPoller(const ServerProcess& server, double seconds)
      : thread([this, &server, seconds] {
          const auto until = Clock::now() + std::chrono::duration<double>(seconds);
          while (Clock::now() < until) {
            const auto start = Clock::now();
            // A poll counts as failed only when no 200 arrives within the 120 s timeout; a slow
            // answer still counts as slow.
            auto c = server.client(std::chrono::seconds(120));
            auto r = c.Get("/health");
            ms.push_back(ms_since(start));
            if (!r || r->status != 200) ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  // Joins the poller thread, so it blocks until the full polling time has passed; it must be
  // called before destruction, because destroying a joinable std::thread terminates the program.
  void print() {
    thread.join();
    std::printf("  /health meanwhile: %zu polls, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed  (goal: p99 <= 100 ms)\n",
                ms.size(), percentile(ms, 50), percentile(ms, 99), percentile(ms, 100), failed);
  }
  // Declared before thread, so ms and failed are initialised before the thread that writes them
  // starts; they are read only after the join in print.
  std::vector<double> ms;
  int failed = 0;
  std::thread thread;
};

// Returns an empty id on any failure; status, when given, is the HTTP status, or 0 when no answer
// arrived.
std::string open_session(const ServerProcess& server, int* status = nullptr) {
  auto c = server.client(std::chrono::seconds(600));
  auto r = c.Post("/transcribe/sessions", "{}", "application/json");
  if (status) *status = r ? r->status : 0;
  if (!r || r->status != 200) return {};
  return json::parse(r->body)["id"];
}

// Sends raw bytes with their byte offset into the session's audio and returns the HTTP status, or
// 0 with no answer.
int append(const ServerProcess& server, const std::string& id, size_t offset, const std::string& bytes) {
  auto c = server.client(std::chrono::seconds(600));
  auto r = c.Post("/transcribe/sessions/" + id + "/audio",
                  httplib::MultipartFormDataItems{{"audio", bytes, "a.pcm", "application/octet-stream"},
                                                  {"offset", std::to_string(offset), "", ""}});
  return r ? r->status : 0;
}

// Map order makes the output sorted by status, e.g. {0:1, 200:3} gives "1 x 0  3 x 200  ".
std::string statuses(const std::map<int, int>& counts) {
  std::string out;
  for (auto [status, n] : counts) out += std::to_string(n) + " x " + std::to_string(status) + "  ";
  return out;
}

void append_pressure(int appends) {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  const std::string id = open_session(server);
  // The big append is 180 s × 16000 × 2 = 5,760,000 bytes.
  const std::string big = le_bytes(speech(180));
  const std::string small = le_bytes(speech(0.2));
  HealthPoller health(server, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mutex mu;
  std::map<int, int> counts;
  std::vector<double> took;
  std::vector<std::thread> callers;
  auto call = [&](size_t offset, const std::string& bytes) {
    const auto start = Clock::now();
    const int status = append(server, id, offset, bytes);
    std::lock_guard lock(mu);
    ++counts[status];
    took.push_back(ms_since(start));
  };
  // The big append goes first at offset 0; 100 ms later the small appends all start at the same
  // offset, halfway into the bytes the big one carries.
  callers.emplace_back(call, 0, big);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < appends; ++i) callers.emplace_back(call, big.size() / 2, small);
  for (auto& c : callers) c.join();
  std::printf("append pressure: one append of 180 s of speech, then %d appends to the same session at once\n", appends);
  std::printf("  answers: %s; slowest %.0f ms, p50 %.0f ms\n", statuses(counts).c_str(), percentile(took, 100),
              percentile(took, 50));
  health.print();
  std::fflush(stdout);
}

void open_pressure(int opens) {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  const std::string long_file = wav16k(speech(300));
  // An abandoned session, as a failed capture upload leaves one.
  const std::string abandoned = open_session(server);
  // One second of audio is appended and the session then left open, never appended to again.
  append(server, abandoned, 0, le_bytes(speech(1)));
  std::vector<std::thread> agents;
  std::atomic<int> agents_done{0};
  const auto agents_start = Clock::now();
  for (int i = 0; i < 2; ++i)
    agents.emplace_back([&] {
      auto c = server.client(std::chrono::seconds(1200));
      c.Post("/transcribe", httplib::MultipartFormDataItems{{"file", long_file, "long.wav", "audio/wav"}});
      ++agents_done;
    });
  // The two transcriptions get a 2 s start before polling and opens begin, so both are underway
  // during the measurement.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  HealthPoller health(server, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mutex mu;
  std::map<int, int> counts;
  std::vector<double> took;
  std::vector<std::thread> callers;
  for (int i = 0; i < opens; ++i)
    callers.emplace_back([&] {
      const auto start = Clock::now();
      int status = 0;
      open_session(server, &status);
      std::lock_guard lock(mu);
      ++counts[status];
      took.push_back(ms_since(start));
    });
  for (auto& c : callers) c.join();
  std::printf("open pressure: %d sessions asked for at once while two agents transcribe 300 s of speech each "
              "(one session abandoned)\n", opens);
  std::printf("  answers: %s; slowest %.0f ms, p50 %.0f ms; agents done meanwhile: %d\n", statuses(counts).c_str(),
              percentile(took, 100), percentile(took, 50), agents_done.load());
  health.print();
  std::printf("  the agents' transcriptions had run %.1f s by then\n", ms_since(agents_start) / 1000);
  std::fflush(stdout);
  // Their end adds nothing to the figures: the server goes, and their calls with it.
  server.stop();
  for (auto& a : agents) a.join();
}

void abandoned_sessions() {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  for (int i = 0; i < 3; ++i) append(server, open_session(server), 0, le_bytes(speech(0.5)));
  const auto start = Clock::now();
  int status = 0, refused = 0;
  // Retries every 100 ms until a session opens or 120 s pass; refused counts the failed attempts
  // and status keeps the last answer.
  while (open_session(server, &status).empty() && ms_since(start) < 120000) {
    ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("abandoned sessions: a take after three abandoned ones got a session after %.2f s (%d refusals first, "
              "last status %d)\n", ms_since(start) / 1000, refused, status);
  std::fflush(stdout);
}

}  // namespace

// Each part starts its own server in its own TempDir, so sessions left by one part do not affect
// the next.
int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::max(1, std::atoi(argv[1])) : 70;
  const int opens = argc > 2 ? std::max(1, std::atoi(argv[2])) : 70;
  abandoned_sessions();
  append_pressure(appends);
  open_pressure(opens);
  return 0;
}
