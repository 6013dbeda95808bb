// Prints how long /health takes while requests of one kind of wait hold the server's workers, for each kind: writes
// waiting out another program's write lock (100 stories created under a 4.5 s lock), recognitions (100 files sent to
// /transcribe), dictated takes (100 sent to /captures), takes finishing their sessions (3 sessions each given a
// minute of speech at once, then their captures, beside 100 dictated takes), event streams (100 opened) and agents'
// speak calls (100 at once). For each, a fresh server; /health is asked every 50 ms, one request at a time on a new
// connection, from when the requests are sent until their wait is over: the worst time and the median (goal: worst
// under 1 s; an idle server answers in about a millisecond).
//
//   backend_bench_waits_bench [kind...]      kinds: lock recognitions takes sessions streams speak (all by default)
//
// QUILLMAR_SERVER_BIN runs another build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_io.h"
#include "raw_connection.h"
#include "spoken_text.h"
#include "sqlite_faults.h"
#include "speech_recognizer.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time on the steady clock in seconds.
double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Raw HTTP/1.1 text for RawConnection, with Content-Length counted in body bytes. extra_headers
// goes in just before Content-Length, so each header must end in \r\n, as the speak calls' Accept
// header does.
std::string json_request(const std::string& method, const std::string& path, const std::string& body,
                         const std::string& extra_headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Asks /health every 50 ms while it lives.
class HealthWatch {
 public:
  // Asking starts as soon as the watch is built, so building it just before the requests go out
  // starts the measure. report must run before the watch is destroyed, because only report joins
  // the thread. The server must also outlive the watch.
  explicit HealthWatch(const ServerProcess& server) {
    thread_ = std::thread([this, &server] {
      while (!stop_) {
        const auto asked = Clock::now();
        auto r = server.client(std::chrono::seconds(300)).Get("/health");
        {
          std::lock_guard lock(mu_);
          times_.push_back(seconds_since(asked));
          if (!r || r->status != 200) ++failed_;
        }
        // Paced from the start of each ask: a reply slower than 50 ms is followed at once by the
        // next ask, and asks never overlap.
        std::this_thread::sleep_until(asked + std::chrono::milliseconds(50));
      }
    });
  }
  // Stops and joins first, so the sort reads times_ with no thread writing to it. The median is
  // the upper middle element: with 4 times it is index 2.
  void report(const char* kind, const std::string& what) {
    stop_ = true;
    thread_.join();
    std::sort(times_.begin(), times_.end());
    const double worst = times_.empty() ? 0 : times_.back(), median = times_.empty() ? 0 : times_[times_.size() / 2];
    std::printf("%-13s worst /health %6.3f s, median %.3f s, %3zu asked, %d failed   (%s)\n", kind, worst, median,
                times_.size(), failed_, what.c_str());
    // Flushed so each kind's line shows before the next fresh server starts.
    std::fflush(stdout);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> times_;
  // Counts asks that got no reply or a status other than 200; like times_, it is guarded by mu_.
  int failed_ = 0;
  std::thread thread_;
};

using Connections = std::vector<std::unique_ptr<RawConnection>>;

// Opens n connections one after another and sends each request straight away without reading, so
// all n wait on the server at once. Replies are read later by answers, and the sockets stay open
// until the Connections are cleared or destroyed.
Connections send_all(const ServerProcess& server, int n, const std::function<std::string(int)>& request,
                     int timeout_s = 120) {
  Connections out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawConnection>(server.port(), timeout_s));
    out.back()->send(request(i));
  }
  return out;
}

// Reads every answer; "N status" counts.
std::string answers(Connections& conns) {
  std::map<int, int> by_status;
  // Reads replies in sending order, each blocking up to its own connection's timeout; a connection
  // with no reply counts under status 0.
  for (auto& c : conns) ++by_status[c->read_reply().status];
  std::string out;
  // The map orders by status, giving text such as "97x200, 3x503".
  for (auto [status, n] : by_status) out += (out.empty() ? "" : ", ") + std::to_string(n) + "x" + std::to_string(status);
  return out;
}

// Each kind gets its own server on that round's data directory, so nothing a kind leaves behind
// affects the next.
std::unique_ptr<ServerProcess> fresh_server(TempDir& data) {
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  return std::make_unique<ServerProcess>(opts);
}

// One recognition before the watch starts keeps the model load out of the measured wait; the reply
// is not checked.
void warm_recogniser(const ServerProcess& server, const std::string& wav) {
  auto c = server.client(std::chrono::seconds(300));
  c.Post("/transcribe", httplib::MultipartFormDataItems{{"file", wav, "take.wav", "audio/wav"}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds(argv + 1, argv + argc);
  if (kinds.empty()) kinds = {"lock", "recognitions", "takes", "sessions", "streams", "speak"};
  TempDir scratch;
  // Both WAVs are made once. If espeak-ng is missing, both are empty and every kind but lock
  // prints that line.
  const std::string wav = speech_wav(scratch.path(), 5), minute = speech_wav(scratch.path(), 60);
  for (const std::string& kind : kinds) {
    TempDir data;
    auto server = fresh_server(data);
    if (kind == "lock") {
      // Another connection to the server's database file takes the write lock with BEGIN IMMEDIATE
      // before the watch starts. The 4.5 s is counted from taking it, not from sending the writes.
      auto lock = std::make_unique<OtherConnection>(data.path() / "quillmar.db");
      lock->exec("BEGIN IMMEDIATE");
      const auto locked = Clock::now();
      HealthWatch health(*server);
      Connections writers = send_all(*server, 100, [](int i) {
        return json_request("POST", "/stories", json{{"name", "Story " + std::to_string(i)}}.dump());
      });
      std::this_thread::sleep_until(locked + std::chrono::milliseconds(4500));
      lock.reset();
      // Replies are read only after the lock is gone, so the watch covers the writers finishing.
      const std::string got = answers(writers);
      health.report("busy lock", "100 writes under a 4.5 s outside lock: " + got);
    } else if (wav.empty()) {
      std::printf("%-13s espeak-ng is not installed: nothing to measure\n", kind.c_str());
    } else if (kind == "recognitions" || kind == "takes") {
      warm_recogniser(*server, wav);
      HealthWatch health(*server);
      const bool takes = kind == "takes";
      Connections clients = send_all(*server, 100, [&](int i) {
        // Each take carries its own take_id; 600 s lets every reply come before reading gives up.
        return takes ? multipart_request("/captures", wav, {{"source", "dictation"}, {"take_id", "t" + std::to_string(i)}})
                     : multipart_request("/transcribe", wav, {});
      }, 600);
      const std::string got = answers(clients);
      health.report(kind.c_str(), std::string("100 ") + (takes ? "dictated takes" : "files to /transcribe") +
                                      " of 5 s of speech: " + got);
    } else if (kind == "sessions") {
      warm_recogniser(*server, wav);
      // The minute of speech is converted to 16-bit little-endian PCM, low byte first: 0x1234
      // becomes 0x34, 0x12.
      qm::AudioBuffer heard = qm::resample(qm::to_mono(qm::decode_audio(minute)), qm::kRecognizerSampleRate);
      std::string pcm;
      for (float s : heard.samples) {
        const std::int16_t v = qm::recognizer_sample(s);
        pcm.push_back(static_cast<char>(v & 0xff));
        pcm.push_back(static_cast<char>((v >> 8) & 0xff));
      }
      const std::string take = qm::encode_wav16(heard);
      std::vector<std::string> ids;
      // Up to three sessions; one that fails to open is skipped, so ids may hold fewer. Each gets
      // the whole minute at offset 0 before the watch starts.
      for (int i = 0; i < 3; ++i) {
        auto c = server->client(std::chrono::seconds(60));
        auto opened = c.Post("/transcribe/sessions", "{}", "application/json");
        if (!opened || opened->status != 200) continue;
        const std::string id = json::parse(opened->body)["id"];
        c.Post("/transcribe/sessions/" + id + "/audio",
               httplib::MultipartFormDataItems{{"audio", pcm, "a.pcm", "application/octet-stream"}, {"offset", "0", "", ""}});
        ids.push_back(id);
      }
      HealthWatch health(*server);
      // Each finishing capture names its session in the transcription field and is sent before the
      // 100 other takes.
      Connections finishing = send_all(*server, static_cast<int>(ids.size()), [&](int i) {
        return multipart_request("/captures", take, {{"source", "dictation"}, {"transcription", ids[static_cast<size_t>(i)]}});
      }, 600);
      Connections others = send_all(*server, 100, [&](int i) {
        return multipart_request("/captures", wav, {{"source", "dictation"}, {"take_id", "t" + std::to_string(i)}});
      }, 600);
      const std::string got = answers(finishing), got_others = answers(others);
      health.report("session finish", std::to_string(ids.size()) + " takes finishing a minute behind their sessions: " +
                                          got + "; beside 100 dictated takes: " + got_others);
    } else if (kind == "streams") {
      HealthWatch health(*server);
      Connections streams = send_all(*server, 100, [](int) {
        return std::string("GET /events/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
      }, 10);
      // The streams are held 3 s, then counted as open when their status line contains " 200 ";
      // clearing them closes the sockets while the watch still runs.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      int open = 0;
      for (auto& s : streams) open += s->read_until("\r\n\r\n").find(" 200 ") != std::string::npos;
      streams.clear();
      health.report("streams", "100 event streams asked for, " + std::to_string(open) + " open for 3 s");
    } else if (kind == "speak") {
      // Each speak call names the Anna profile, so it is created before the watch; the reply is
      // not checked.
      server->client().Post("/profiles", json{{"name", "Anna"}, {"language", "en"}}.dump(), "application/json");
      HealthWatch health(*server);
      Connections calls = send_all(*server, 100, [](int i) {
        // JSON-RPC ids 0 to 99 keep each call distinct.
        const json call = {{"jsonrpc", "2.0"},
                           {"id", i},
                           {"method", "tools/call"},
                           {"params", {{"name", "quillmar.speak"}, {"arguments", {{"text", "Hello there, how are you today?"}, {"profile", "Anna"}}}}}};
        return json_request("POST", "/mcp", call.dump(), "Accept: application/json\r\n");
      }, 600);
      const std::string got = answers(calls);
      health.report("speak", "100 speak calls at once: " + got);
    } else {
      std::printf("%-13s unknown kind\n", kind.c_str());
    }
  }
  return 0;
}
