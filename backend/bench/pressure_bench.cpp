// Prints how the server holds up under the two kinds of pressure agents can put on it:
//  1. /health latency (p50, p99, max) while 200 quillmar.speak calls arrive at once and wait for their speech;
//     goal: p99 under 100 ms, so the shell's supervisor never takes a busy server for a dead one.
//  2. The server's peak resident memory while 4 quillmar.transcribe calls each name a 1 GiB audio file at once;
//     goal: under 1.5 GB. Two files: one whose header claims ten hours (refused from the header), one holding
//     30 s of speech-like tone followed by a 1 GiB chunk readers skip (accepted and transcribed).
//
//   backend_bench_pressure_bench [speak_calls=200] [transcriptions=4]
//
// The 1 GiB files are sparse, in a temporary folder removed at the end. QUILLMAR_SERVER_BIN runs another build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core_fixture.h"
#include "process_memory.h"
#include "wav_bytes.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Writes `head` and makes the file exactly `size` bytes; the rest is a hole that costs no disk.
void write_sparse(const fs::path& file, const std::string& head, uint64_t size) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  if (::truncate(file.c_str(), static_cast<off_t>(size)) != 0) {
    std::perror("truncate");
    std::exit(1);
  }
}

// Ten hours at 16 kHz declared, the file 1 GiB: refused from the header.
void write_overlong(const fs::path& file) {
  uint32_t data = static_cast<uint32_t>(kGiB - 44);
  write_sparse(file, wav_header(16000, data, data + 36), kGiB);
}

// 30 s of a warbling tone, then an unknown chunk filling the file to 1 GiB.
void write_short_audio_in_a_big_file(const fs::path& file) {
  const uint32_t rate = 16000, frames = rate * 30;
  std::string pcm;
  pcm.reserve(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double v = 0.3 * std::sin(2 * M_PI * (180 + 60 * std::sin(2 * M_PI * 3 * t)) * t);
    put_le(pcm, static_cast<uint16_t>(static_cast<int16_t>(std::lrint(v * 32767))), 2);
  }
  uint64_t filler = kGiB - 44 - pcm.size() - 8;
  std::string head = wav_header(rate, frames * 2, static_cast<uint32_t>(kGiB - 8)) + pcm + "junk";
  put_le(head, filler, 4);
  write_sparse(file, head, kGiB);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

json tool_call(const ServerProcess& server, const std::string& tool, const json& args, int timeout_s) {
  auto c = server.client(std::chrono::seconds(timeout_s));
  json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
  auto r = c.Post("/mcp", msg.dump(), "application/json");
  if (!r) return {{"transport_error", httplib::to_string(r.error())}};
  json body = json::parse(r->body, nullptr, false);
  return body.is_object() && body.contains("result") ? body["result"] : json{{"status", r->status}, {"body", r->body}};
}

long hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void speak_pressure(int calls) {
  TempDir data;
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  ServerProcess server(opts);
  {
    auto c = server.client();
    c.Post("/profiles",
           json({{"name", "Amber"}, {"language", "en"}, {"voice_type", "preset"}, {"preset_engine", "kokoro"},
                 {"preset_voice_id", "amber"}})
               .dump(),
           "application/json");
  }
  std::string text;
  while (text.size() < 4000) text += "The nightly build finished and every one of the tests passed again. ";

  std::atomic<int> busy{0}, spoken{0}, other{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < calls; ++i)
    agents.emplace_back([&] {
      json result = tool_call(server, "quillmar.speak", {{"text", text}}, 300);
      std::string said = result.contains("content") ? result["content"][0].value("text", "") : result.dump();
      if (said.find("busy") != std::string::npos)
        ++busy;
      else if (result.value("isError", true) == false)
        ++spoken;
      else
        ++other;
    });

  // Polled as the supervisor does: a new connection each time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  int failed = 0;
  auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    auto start = Clock::now();
    auto c = server.client(std::chrono::seconds(60));
    auto r = c.Get("/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r || r->status != 200) ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("speak pressure: %d parallel quillmar.speak calls (%zu-character texts)\n", calls, text.size());
  std::printf("  /health while they wait: %zu polls, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed  (goal: p99 < 100 ms)\n",
              ms.size(), percentile(ms, 50), percentile(ms, 99), percentile(ms, 100), failed);
  std::fflush(stdout);
  for (auto& a : agents) a.join();
  std::printf("  calls: %d refused as busy, %d answered with speech (made or still being made), %d other\n",
              busy.load(), spoken.load(), other.load());
}

void transcription_pressure(int parallel) {
  TempDir files;
  fs::path overlong = files.path() / "ten-hours.wav", padded = files.path() / "padded.wav";
  write_overlong(overlong);
  write_short_audio_in_a_big_file(padded);

  for (const auto& [name, file] : {std::pair<const char*, fs::path>{"header claims 10 h (refused)", overlong},
                                   std::pair<const char*, fs::path>{"30 s of audio + 1 GiB chunk (transcribed)", padded}}) {
    TempDir data;
    ServerProcess::Options opts{data.path()};
    opts.parent_pid = 0;
    ServerProcess server(opts);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long idle = rss_kib(server.pid());
    std::atomic<bool> done{false};
    long peak_sampled = idle;
    std::thread sampler([&] {
      while (!done) {
        peak_sampled = std::max(peak_sampled, rss_kib(server.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto start = Clock::now();
    std::vector<std::thread> callers;
    std::vector<std::string> answers(static_cast<size_t>(parallel));
    for (int i = 0; i < parallel; ++i)
      callers.emplace_back([&, i] {
        json result = tool_call(server, "quillmar.transcribe", {{"path", file.string()}}, 600);
        std::string text = result.contains("content") ? result["content"][0].value("text", "") : result.dump();
        answers[static_cast<size_t>(i)] =
            (result.value("isError", false) ? "error: " : "text: ") + text.substr(0, 70);
      });
    for (auto& c : callers) c.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    long hwm = hwm_kib(server.pid());
    std::printf("transcription pressure: %d parallel quillmar.transcribe calls on a 1 GiB file, %s\n", parallel, name);
    std::printf("  server resident memory: idle %.0f MB, peak %.0f MB (sampled %.0f MB), %.1f s  (goal: peak < 1500 MB)\n",
                static_cast<double>(idle) * 1.024 / 1000, static_cast<double>(hwm) * 1.024 / 1000,
                static_cast<double>(peak_sampled) * 1.024 / 1000, secs);
    for (const auto& a : answers) std::printf("    %s\n", a.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int speak_calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int transcriptions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  speak_pressure(speak_calls);
  transcription_pressure(transcriptions);
  return 0;
}
