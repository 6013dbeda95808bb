// Prints how much memory large request and answer bodies cost the server, whether readers that are slow (or never
// read) hold the workers short requests need, and whether the memory comes back once the clients are gone. Each
// case runs on a server of its own; for each it prints the server's resident memory at the start, at its peak and
// 30 s after the last client left, and the /health latency seen meanwhile (polled every 100 ms on a new connection
// each time, 5 s time-out, as the shell's supervisor does):
//  1. uploads: 6 parallel 900 MiB uploads to POST /captures (a WAV whose header claims more than a capture takes).
//     Goal: peak <= 1500 MB, each answered (stored, or refused with a 4xx or 503).
//  2. one 900 MiB upload to each of the other routes taking files. Goal: the peak rises by far less than the body.
//  3. downloads: 70 concurrent GET /audio/{id} of a 17 MB take, each read at 1 MiB/s; and 64 that never read,
//     replaced every 6 s. Goal: RSS rises by <= 200 MB.
//  4. slow readers: 32 event streams plus 40 clients each asking 5 GET /audio/{id} at once and reading 1 MiB/s
//     (over their 5 answers); and 300 connections each sending 100 GET /docs at once and never reading, replaced
//     after 8 s. Goal: /health p99 <= 100 ms, every probe answered.
//  5. rounds of 16 chunked JSON bodies of 64 MiB each, refused at the JSON limit. Goal: memory back after each.
//  6. trickle: 16 uploads each announcing nearly 1 GiB, sending 300 KB, then 20 KB/s; meanwhile a 2 MB import
//     (POST /generate/import) and a small JSON write (PUT /settings/captures). Goal: the import stored within 10 s,
//     the write answered within 1 s, /health p99 <= 100 ms, none of the 16 cut (they keep the floor pace).
//  7. paused: a capture upload pausing 6 s after 300 KB, then ending; one stopping there. Goal: the first stored
//     (200), the second answered 408, each answer with one Connection header.
// For every case the goal after it: within 30 s of the last client leaving, RSS <= start + 150 MB.
//
//   backend_bench_bodies_bench [hold_seconds=45] [case ...]
//   cases: uploads routes downloads readers json trickle paused
//
// QUILLMAR_SERVER_BIN runs another build. The uploads are written by the server into its data folder (a temporary
// folder here): they need about 6 GB of free disk while they run.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core_fixture.h"
#include "process_memory.h"
#include "raw_connection.h"
#include "wav_bytes.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

double mb(long kib) { return static_cast<double>(kib) * 1.024 / 1000; }

// Sends all of `bytes` (blocking socket); false once the server has ended the connection.
bool send_all(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}
bool send_all(int fd, const std::string& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// Whatever has arrived, without waiting.
void drain(int fd, std::string* keep = nullptr) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    if (keep && keep->size() < 4096) keep->append(buf, static_cast<size_t>(n));
  }
}

// The status of the answer in `text` ("none" when there is none) and the start of its body.
std::string answer_of(const std::string& text) {
  if (text.size() < 12 || text.rfind("HTTP/1.1 ", 0) != 0) return "none";
  std::string out = text.substr(9, 3);
  if (auto body = text.find("\r\n\r\n"); body != std::string::npos && body + 4 < text.size())
    out += " " + text.substr(body + 4, 60);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Polls /health and samples the server's memory while a case runs.
class Watch {
 public:
  explicit Watch(const ServerProcess& server) : server_(server) {
    // The kernel's high-water mark starts again here (a case may follow another on the same server).
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
    start_kib_ = rss_kib(server.pid());
    peak_kib_ = start_kib_;
    sampler_ = std::thread([this] {
      while (!done_) {
        peak_kib_ = std::max(peak_kib_.load(), rss_kib(server_.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    prober_ = std::thread([this] {
      while (!done_) {
        auto t0 = Clock::now();
        auto c = server_.client(std::chrono::seconds(5));
        auto r = c.Get("/health");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        {
          std::lock_guard lock(mu_);
          probes_.push_back(ms);
          if (!r || r->status != 200) ++failed_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Watch() { stop(); }

  void stop() {
    if (done_.exchange(true)) return;
    sampler_.join();
    prober_.join();
  }

  // Stops the probes, waits 30 s and prints the case's line.
  void report(const std::string& name, const std::string& outcome) {
    stop();
    long peak = std::max(peak_kib_.load(), hwm_now());
    std::this_thread::sleep_for(std::chrono::seconds(30));
    long after = rss_kib(server_.pid());
    std::printf("%-58s | %7.0f | %7.0f | %7.0f %+6.0f | %5zu | %8.1f | %6.1f | %3d | %s\n", name.c_str(),
                mb(start_kib_), mb(peak), mb(after), mb(after - start_kib_), probes_.size(), percentile(probes_, 99),
                percentile(probes_, 100), failed_, outcome.c_str());
    std::fflush(stdout);
  }

  long start_kib() const { return start_kib_; }

 private:
  // The highest RSS since the case began: the kernel's own mark catches peaks between two samples.
  long hwm_now() const {
    std::ifstream in("/proc/" + std::to_string(server_.pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  const ServerProcess& server_;
  long start_kib_ = 0;
  std::atomic<long> peak_kib_{0};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<double> probes_;
  int failed_ = 0;
  std::thread sampler_, prober_;
};

void print_header() {
  std::printf("%-58s | %7s | %7s | %14s | %5s | %8s | %6s | %3s | %s\n", "case", "start", "peak", "30 s after", "polls",
              "p99 ms", "max ms", "bad", "answers");
  std::printf("%-58s | %7s | %7s | %14s | %5s | %8s | %6s | %3s |\n", "", "MB", "MB", "MB (rise)", "", "", "", "");
}

std::unique_ptr<ServerProcess> start_server(const TempDir& data) {
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  return std::make_unique<ServerProcess>(opts);
}

std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// ---- uploads ----------------------------------------------------------------------------------------------

constexpr const char* kBoundary = "qmbenchboundary7d1e";

// A multipart upload whose file part is `file_bytes` long: a WAV header claiming 16 kHz mono for all of it (hours
// of audio, more than any route takes), then zeros. Sent in 1 MiB writes; answers the server's answer.
std::string upload(int port, const std::string& path, const std::string& field, size_t file_bytes,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string head_part;
  for (const auto& [name, value] : fields)
    head_part += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                 value + "\r\n";
  head_part += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
               "\"; filename=\"big.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  const auto data = static_cast<uint32_t>(std::min<size_t>(file_bytes - 44, 0xFFFFFFF0u));
  std::string first = wav_header(16000, data, data + 36);
  const size_t total = head_part.size() + file_bytes + tail.size();
  std::string request =
      "POST " + path + " HTTP/1.1\r\n" + host_line(port) + "Content-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n" + head_part + first;
  int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  std::string answer;
  bool ok = send_all(fd, request);
  static const std::string zeros(kMiB, '\0');
  size_t left = file_bytes - first.size();
  while (ok && left > 0) {
    size_t n = std::min(left, zeros.size());
    ok = send_all(fd, zeros.data(), n);
    left -= n;
  }
  if (ok) send_all(fd, tail);
  // The answer, or what the server sent before it ended the connection.
  timeval tv{600, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string out = answer_of(answer);
  if (!ok) out += " (sent " + std::to_string((file_bytes - left) / kMiB) + " MiB)";
  return out;
}

// Counts equal answers: "400 {...} x6".
std::string tally(const std::vector<std::string>& answers) {
  std::map<std::string, int> counts;
  for (const auto& a : answers) ++counts[a];
  std::string out;
  for (const auto& [a, n] : counts) out += (out.empty() ? "" : "; ") + a + " x" + std::to_string(n);
  return out;
}

void uploads_case() {
  TempDir data;
  auto server = start_server(data);
  Watch watch(*server);
  std::vector<std::string> answers(6);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < answers.size(); ++i)
    senders.emplace_back([&, i] {
      answers[i] = upload(server->port(), "/captures", "file", 900 * kMiB, {{"source", "file"}});
    });
  for (auto& t : senders) t.join();
  watch.report("6 parallel 900 MiB uploads to POST /captures", tally(answers));
}

json post_json(const ServerProcess& server, const std::string& path, const json& body) {
  auto r = server.client().Post(path, body.dump(), "application/json");
  return r ? json::parse(r->body, nullptr, false) : json();
}

void routes_case() {
  TempDir data;
  auto server = start_server(data);
  json profile = post_json(*server, "/profiles", {{"name", "Bench"}, {"language", "en"}});
  const std::string pid = profile.value("id", "none");
  struct Route {
    std::string path, field;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Route routes[] = {
      {"/transcribe", "file", {}},
      {"/profiles/{id}/samples", "file", {{"reference_text", "A sample."}}},
      {"/profiles/{id}/avatar", "file", {}},
      {"/profiles/import", "file", {}},
      {"/generate/import", "file", {}},
      {"/history/import", "file", {}},
      {"/transcribe/sessions/{id}/audio", "audio", {{"offset", "0"}}},
  };
  for (const auto& r : routes) {
    std::string path = r.path;
    if (auto at = path.find("{id}"); at != std::string::npos) {
      // A session is dropped once no audio came for a few seconds: opened just before.
      std::string id = path.rfind("/profiles", 0) == 0
                           ? pid
                           : post_json(*server, "/transcribe/sessions", json::object()).value("id", "none");
      path.replace(at, 4, id);
    }
    Watch watch(*server);
    watch.report("900 MiB upload to POST " + r.path, upload(server->port(), path, r.field, 900 * kMiB, r.fields));
  }
}

// ---- downloads and slow readers ---------------------------------------------------------------------------

// 100 s of 44.1 kHz stereo: a 17.6 MB WAV, imported as a generation; answers its id.
std::string import_take(const ServerProcess& server) {
  qm::AudioBuffer a;
  a.sample_rate = 44100;
  a.channels = 2;
  const size_t frames = 44100 * 100;
  a.samples.resize(frames * 2);
  for (size_t i = 0; i < frames; ++i)
    a.samples[2 * i] = a.samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * i / 44100.0));
  std::string wav = qm::encode_wav16(a);
  httplib::MultipartFormDataItems items{{"file", wav, "take.wav", "audio/wav"}};
  auto r = server.client(std::chrono::seconds(120)).Post("/generate/import", items);
  json g = r ? json::parse(r->body, nullptr, false) : json();
  if (!g.is_object() || !g.contains("id")) {
    std::fprintf(stderr, "import failed: %s\n", r ? r->body.c_str() : "no answer");
    std::exit(1);
  }
  return g["id"];
}

// A download that reads at most `rate` bytes per second; done once the whole answer is in or the server ended it.
struct Download {
  int fd = -1;
  size_t got = 0;
  bool ended = false;
  std::string head;
};

size_t content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("content-length:");
  return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
}

// Reads up to `budget` bytes of `d`; answers how many it read.
size_t read_some(Download& d, size_t budget) {
  char buf[65536];
  size_t taken = 0;
  while (taken < budget && !d.ended) {
    ssize_t n = ::recv(d.fd, buf, std::min(sizeof buf, budget - taken), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) d.ended = true;
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
    d.got += static_cast<size_t>(n);
    if (d.head.size() < 1024) d.head.append(buf, std::min(static_cast<size_t>(n), 1024 - d.head.size()));
  }
  return taken;
}

// Outcome of downloads: how many were read whole, ended early by the server, or still running at the end.
struct Downloads {
  std::atomic<int> whole{0}, cut{0}, running{0}, refused{0};
  std::string text() const {
    return std::to_string(whole) + " whole, " + std::to_string(cut) + " ended by the server, " +
           std::to_string(running) + " still reading, " + std::to_string(refused) + " refused";
  }
};

// One client: `count` downloads at once, read together at `rate` bytes per second, until all are done or `until`.
void paced_client(int port, const std::string& path, int count, size_t rate, Clock::time_point until, Downloads& out) {
  std::vector<Download> ds(static_cast<size_t>(count));
  const std::string request = "GET " + path + " HTTP/1.1\r\n" + host_line(port) + "\r\n";
  for (auto& d : ds) {
    d.fd = connect_loopback(port);
    if (d.fd < 0 || !send_all(d.fd, request)) d.ended = true;
  }
  const auto step = std::chrono::milliseconds(50);
  const size_t per_step = std::max<size_t>(1, rate / 20);
  auto next = Clock::now();
  auto done = [](const Download& d) {
    return d.ended || (d.head.find("\r\n\r\n") != std::string::npos &&
                       d.got >= d.head.find("\r\n\r\n") + 4 + content_length(d.head));
  };
  while (Clock::now() < until) {
    size_t budget = per_step;
    int open = 0;
    for (auto& d : ds)
      if (!done(d)) ++open;
    if (open == 0) break;
    for (auto& d : ds) {
      if (done(d)) continue;
      budget -= std::min(budget, read_some(d, std::max<size_t>(1, budget / static_cast<size_t>(open))));
    }
    next += step;
    std::this_thread::sleep_until(next);
  }
  for (auto& d : ds) {
    bool ok = d.head.rfind("HTTP/1.1 200", 0) == 0;
    if (!d.head.empty() && !ok)
      ++out.refused;
    else if (done(d) && !d.ended)
      ++out.whole;
    else if (d.ended)
      ++out.cut;
    else
      ++out.running;
    if (d.fd >= 0) ::close(d.fd);
  }
}

// Keeps `count` connections open that each sent `request` and never read an answer, all replaced by new ones every
// `every` until `hold` is over; answers how many were opened.
int hold_unread(int port, int count, const std::string& request, std::chrono::seconds every,
                std::chrono::seconds hold) {
  std::vector<int> fds;
  int opened = 0;
  for (auto until = Clock::now() + hold; Clock::now() < until;) {
    for (int fd : fds) ::close(fd);
    fds.clear();
    for (int i = 0; i < count; ++i)
      if (int fd = connect_loopback(port); fd >= 0) {
        // Not waited on: a pipeline of requests may be more than the socket takes while nobody reads.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
        ++opened;
      }
    std::this_thread::sleep_for(every);
  }
  for (int fd : fds) ::close(fd);
  return opened;
}

void downloads_case(std::chrono::seconds hold) {
  TempDir data;
  auto server = start_server(data);
  const std::string path = "/audio/" + import_take(*server);
  {
    Watch watch(*server);
    Downloads out;
    std::vector<std::thread> clients;
    auto until = Clock::now() + std::max(hold, std::chrono::seconds(25));
    for (int i = 0; i < 70; ++i) clients.emplace_back([&] { paced_client(server->port(), path, 1, kMiB, until, out); });
    for (auto& t : clients) t.join();
    watch.report("70 downloads of a 17.6 MB take, each read at 1 MiB/s", out.text());
  }
  {
    Watch watch(*server);
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + host_line(server->port()) + "\r\n";
    int opened = hold_unread(server->port(), 64, request, std::chrono::seconds(6), hold);
    watch.report("64 downloads never read, replaced every 6 s", std::to_string(opened) + " asked");
  }
}

void readers_case(std::chrono::seconds hold) {
  TempDir data;
  auto server = start_server(data);
  const int port = server->port();
  const std::string path = "/audio/" + import_take(*server);
  {
    Watch watch(*server);
    // 32 event streams, read as they come.
    std::vector<int> streams;
    for (int i = 0; i < 32; ++i)
      if (int fd = connect_loopback(port); fd >= 0) {
        send_all(fd, "GET /events/changes HTTP/1.1\r\n" + host_line(port) + "\r\n");
        streams.push_back(fd);
      }
    std::atomic<bool> done{false};
    std::thread stream_reader([&] {
      while (!done) {
        for (int fd : streams) drain(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    Downloads out;
    std::vector<std::thread> clients;
    auto until = Clock::now() + hold;
    for (int i = 0; i < 40; ++i) clients.emplace_back([&] { paced_client(port, path, 5, kMiB, until, out); });
    for (auto& t : clients) t.join();
    done = true;
    stream_reader.join();
    for (int fd : streams) ::close(fd);
    watch.report("32 event streams + 40 clients x 5 GET /audio at 1 MiB/s", out.text());
  }
  {
    Watch watch(*server);
    std::string pipeline;
    for (int i = 0; i < 100; ++i) pipeline += "GET /docs HTTP/1.1\r\n" + host_line(port) + "\r\n";
    int opened = hold_unread(port, 300, pipeline, std::chrono::seconds(8), hold);
    watch.report("300 connections x 100 GET /docs never read, replaced after 8 s", std::to_string(opened) + " opened");
  }
}

// ---- refused JSON bodies ----------------------------------------------------------------------------------

void json_case() {
  TempDir data;
  auto server = start_server(data);
  const int port = server->port();
  Watch watch(*server);
  const std::string piece(64 * 1024, ' ');
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
  const std::string chunk = std::string(hex) + piece + "\r\n";
  std::vector<std::string> answers;
  std::mutex mu;
  std::string rounds;
  for (int round = 0; round < 7; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 16; ++i)
      senders.emplace_back([&] {
        int fd = connect_loopback(port);
        std::string answer;
        if (fd >= 0 && send_all(fd, "POST /channels HTTP/1.1\r\n" + host_line(port) +
                                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "8\r\n{\"name\":\r\n"))
          for (size_t sent = 0; sent < 64 * kMiB; sent += piece.size()) {
            if (!send_all(fd, chunk)) break;
            drain(fd, &answer);
            if (!answer.empty()) break;
          }
        if (fd >= 0) {
          timeval tv{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[4096];
          ssize_t n;
          while (answer.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<size_t>(n));
          ::close(fd);
        }
        std::lock_guard lock(mu);
        answers.push_back(answer_of(answer).substr(0, 3));
      });
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    char line[64];
    std::snprintf(line, sizeof line, "%s%.0f", round ? " " : "", mb(rss_kib(server->pid())));
    rounds += line;
  }
  watch.report("7 rounds of 16 chunked 64 MiB JSON bodies to POST /channels",
               tally(answers) + "; MB after each round: " + rounds);
}

// ---- slow and paused uploads ------------------------------------------------------------------------------

// The start of a capture upload of a WAV file of `file_bytes` (silence; Content-Length to match), with the first
// `sent` bytes of its audio. The rest of the audio and the form's end finish it.
std::string capture_start(int port, size_t file_bytes, size_t sent) {
  const std::string head_part = std::string("--") + kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nrecording\r\n--" +
                                kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\n" +
                                wav_header(16000, static_cast<uint32_t>(file_bytes - 44),
                                           static_cast<uint32_t>(file_bytes - 8));
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  return "POST /captures HTTP/1.1\r\n" + host_line(port) + "Content-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(head_part.size() - 44 + file_bytes + tail.size()) + "\r\n\r\n" +
         head_part + std::string(sent, '\0');
}

// Waits for the answer on `fd` (at most `limit`) and answers its status line's code and how long it took from
// `since`, e.g. "408 after 10.2 s".
std::string await_answer(int fd, Clock::time_point since, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  char line[160];
  std::snprintf(line, sizeof line, "%s after %.1f s", answer_of(answer).substr(0, 3).c_str(),
                std::chrono::duration<double>(Clock::now() - since).count());
  std::string out = line;
  if (size_t count = 0, at = 0; answer.find("\r\n\r\n") != std::string::npos) {
    while ((at = answer.find("\r\nConnection:", at + 1)) != std::string::npos) ++count;
    if (count > 1) out += " (" + std::to_string(count) + " Connection headers)";
  }
  return out;
}

// Sixteen uploads that each announce nearly 1 GiB, send 300 KB and then 10 KB every 0.5 s (20 KB/s); meanwhile a 2 MB
// POST /generate/import and a small JSON write, each timed from its first byte to its answer.
void trickle_case() {
  TempDir data;
  auto server = start_server(data);
  const int port = server->port();
  Watch watch(*server);
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    int fd = connect_loopback(port);
    // A quick start past what the server holds of a body in memory, then the trickle.
    if (fd >= 0 && send_all(fd, capture_start(port, (size_t{1} << 30) - kMiB, 300 * 1000))) slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string piece(10000, '\0');
    while (!stop) {
      for (int fd : slow) (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string wav = tone_wav(64.0);  // 2 MB
  auto t0 = Clock::now();
  auto imported = server->client(std::chrono::seconds(120))
                      .Post("/generate/import", httplib::MultipartFormDataItems{{"file", wav, "i.wav", "audio/wav"}});
  const double import_s = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  auto written = server->client(std::chrono::seconds(60))
                     .Put("/settings/captures", R"({"language": "en"})", "application/json");
  const double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int still_held = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++still_held;
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  char outcome[200];
  std::snprintf(outcome, sizeof outcome, "2 MB import %d in %.2f s; JSON write %d in %.1f ms; %d of 16 still held",
                imported ? imported->status : 0, import_s, written ? written->status : 0, write_ms, still_held);
  watch.report("16 uploads of 1 GiB at 20 KB/s, an import and a JSON write", outcome);
}

// A capture upload that pauses 6 s after 300 KB and then ends; one that stops after 300 KB for good.
void paused_case() {
  TempDir data;
  auto server = start_server(data);
  const int port = server->port();
  Watch watch(*server);
  const size_t file_bytes = 600 * 1000;
  std::string resumed, stopped;
  std::thread stopping([&] {
    int fd = connect_loopback(port);
    auto t0 = Clock::now();
    if (fd >= 0 && send_all(fd, capture_start(port, file_bytes, 300 * 1000 - 44)))
      stopped = await_answer(fd, t0, std::chrono::seconds(120));
    if (fd >= 0) ::close(fd);
  });
  int fd = connect_loopback(port);
  auto t0 = Clock::now();
  if (fd >= 0 && send_all(fd, capture_start(port, file_bytes, 300 * 1000 - 44))) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    drain(fd);
    if (send_all(fd, std::string(file_bytes - 300 * 1000, '\0') + "\r\n--" + kBoundary + "--\r\n"))
      resumed = await_answer(fd, t0, std::chrono::seconds(60));
    else
      resumed = "cut during the pause";
  }
  if (fd >= 0) ::close(fd);
  stopping.join();
  watch.report("an upload paused 6 s after 300 KB; one that stops there",
               "resumed: " + resumed + "; stopped: " + stopped);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds hold(argc > 1 ? std::max(5, std::atoi(argv[1])) : 45);
  std::set<std::string> cases;
  for (int i = 2; i < argc; ++i) cases.insert(argv[i]);
  auto wanted = [&](const char* name) { return cases.empty() || cases.count(name) > 0; };
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("bodies and readers, held %lld s where a case holds; memory in MB, RSS 30 s after the last client left\n",
              static_cast<long long>(hold.count()));
  print_header();
  if (wanted("uploads")) uploads_case();
  if (wanted("routes")) routes_case();
  if (wanted("downloads")) downloads_case(hold);
  if (wanted("readers")) readers_case(hold);
  if (wanted("json")) json_case();
  if (wanted("trickle")) trickle_case();
  if (wanted("paused")) paused_case();
  return 0;
}
