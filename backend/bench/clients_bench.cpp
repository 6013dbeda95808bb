// Prints how the server holds many clients at once: GET /profiles throughput with 1, 4 and 8 clients on kept-alive
// connections (reads run side by side, so 8 clients should reach at least 3 times the rate of one on 4 or more
// cores), the same with 8 client processes (the clients then share no allocator or scheduler with each other), and
// the latency of bursts of 64 connections opened at the same moment, each asking once (the listen queue must take
// the whole burst: an overflow shows as answers after a second, the clients' handshake retry).
//
// Then, in rounds, the figures a server is compared by: GET /profiles on kept-alive connections and on a new
// connection per request, from 1 and from 8 client processes, each with the server's processor time per answer;
// the latency of GET /health (a new connection each, as the shell's supervisor asks) while the 8 processes open
// their connections, and on an idle server. With QUILLMAR_REFERENCE_SERVER_BIN set to another build of the server
// (one from before a change), the reference takes the same opening figures (so that both servers come to the
// rounds having served the same), and then the clients of each figure ask the two servers in turns of a quarter of
// a second (which of them starts turning each round), so that both see the same machine load and every ratio is
// taken within a round; the summary gives the least, the median and the largest of the rounds' ratios, with the
// load.
//
// The clients write each request with one write and read the answer by its length, so that the figures are the
// server's and not a client's. A round also takes the one-client kept-alive figure with the HTTP library's client,
// and says so if its ratio disagrees with the plain client's, with the processor time each client spends.
//
// QUILLMAR_BENCH_CORES holds the bench, its clients and both servers to a list of cores ("0-3", "2,5"); all the
// cores the bench may use otherwise.
//
//   backend_bench_clients_bench [seconds per figure=5] [bursts=10] [rounds=5]
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.h"
#include "test_server.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the clients ----------------------------------------------------------------------------------------------

// Asks one request at a time, each written with one write, and reads each answer whole by its Content-Length: a
// client that costs a few system calls per request. `fresh` opens a connection for each request (saying it will
// close it) and closes it once the answer is read; otherwise one connection is kept for as long as the server keeps
// it.
class PlainClient {
 public:
  PlainClient(int port, const std::string& path, bool fresh) : port_(port), fresh_(fresh) {
    request_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
               (fresh ? "Connection: close\r\n" : "") + "\r\n";
    buffer_.resize(64 * 1024);
  }
  ~PlainClient() { close(); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // True for a 200 answer read whole.
  bool ask() {
    if (fd_ < 0 && !open()) return false;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      close();
      return false;
    }
    size_t have = 0, head_end = std::string::npos, length = 0;
    int status = 0;
    bool closes = fresh_;
    for (;;) {
      if (head_end == std::string::npos) {
        const std::string_view seen(buffer_.data(), have);
        if (size_t end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
          head_end = end + 4;
          std::string head(seen.substr(0, head_end));
          for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (head.rfind("http/1.1 ", 0) == 0) status = std::atoi(head.c_str() + 9);
          if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
          closes = closes || head.find("\r\nconnection: close") != std::string::npos;
          if (buffer_.size() < head_end + length) buffer_.resize(head_end + length);
        }
      }
      if (head_end != std::string::npos && have >= head_end + length) break;
      if (have == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      ssize_t n = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close();
        return false;
      }
      have += static_cast<size_t>(n);
    }
    if (closes) close();
    return status == 200;
  }

 private:
  bool open() {
    fd_ = connect_loopback(port_);
    if (fd_ < 0) return false;
    timeval tv{10, 0};  // a server that never answers ends the client's request, not the bench
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int port_;
  bool fresh_;
  int fd_ = -1;
  std::string request_;
  std::string buffer_;
};

enum class ClientKind { kept_alive, fresh, library };

// ---- measuring -----------------------------------------------------------------------------------------------

// Nanoseconds of processor time the process has used, all its threads (those that ended too) summed: the
// scheduler's own count, as /proc/<pid>/schedstat gives it per thread.
long long cpu_ns(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5)];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (5 min: " + five + ")";
}

struct Figure {
  double per_second = 0;
  double server_cpu_us = 0;  // the server's processor time per answer
  double client_cpu_us = 0;  // the clients' own, per request they asked (of both servers)
  long failed = 0;
  std::vector<double> health_ms;  // GET /health, a new connection each (or on one kept-alive connection)
};

// The servers measured, figure by figure; the reference may be missing.
struct Servers {
  const ServerProcess* ours;
  const ServerProcess* theirs;
  bool ours_first;  // which of them takes the first slice of time
  int count() const { return theirs ? 2 : 1; }
  const ServerProcess& at(int i) const { return (i == 0) == ours_first || !theirs ? *ours : *theirs; }
  bool is_ours(int i) const { return &at(i) == ours; }
};

// Both servers are measured in turns of this long, each figure; the machine's load changes over seconds, so that
// both see the same.
constexpr auto kSlice = std::chrono::milliseconds(250);

// GET /profiles from `processes` client processes of `kind`, each asking the server whose turn it is when it
// asks (on a connection of its own to each server, when kept alive); answers counted from half a second after
// the start (connections open, caches warm) for `seconds` of each server's turns. With `probe_health`, this
// process asks GET /health on a new connection every 10 ms meanwhile, of the server whose turn it is, and times
// each. Returns this build's figure and the reference's.
std::pair<Figure, Figure> load(const Servers& servers, ClientKind kind, int processes, int seconds,
                               bool probe_health) {
  const int n = servers.count();
  const auto begin = Clock::now() + std::chrono::milliseconds(20);  // the children are started by then
  const auto start = begin + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::seconds(seconds) * n;
  auto turn = [&](Clock::time_point t) { return static_cast<int>(((t - begin) / kSlice) % n); };
  std::vector<std::pair<pid_t, int>> children;
  constexpr int kCounts = 5;  // answered and failed (within the window) of each server, asked in all
  for (int p = 0; p < processes; ++p) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) {
      long counts[kCounts] = {};
      std::vector<std::unique_ptr<PlainClient>> plain;
      std::vector<httplib::Client> library;
      for (int i = 0; i < n; ++i) {
        if (kind == ClientKind::library) {
          library.push_back(servers.at(i).client());
          library.back().set_keep_alive(true);
        } else {
          plain.push_back(std::make_unique<PlainClient>(servers.at(i).port(), "/profiles", kind == ClientKind::fresh));
        }
      }
      std::this_thread::sleep_until(begin);
      for (auto now = Clock::now(); now < end; now = Clock::now()) {
        const int i = turn(now);
        bool ok;
        if (kind == ClientKind::library) {
          auto r = library[static_cast<size_t>(i)].Get("/profiles");
          ok = r && r->status == 200;
        } else {
          ok = plain[static_cast<size_t>(i)]->ask();
        }
        ++counts[4];
        if (now >= start) ++counts[2 * i + (ok ? 0 : 1)];
      }
      (void)!::write(pipe_fds[1], counts, sizeof counts);
      ::_exit(0);  // nothing of the parent's (its servers among them) is the child's to end
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
      ::close(pipe_fds[0]);
      break;
    }
    children.emplace_back(pid, pipe_fds[0]);
  }
  std::vector<Figure> out(static_cast<size_t>(n));
  std::this_thread::sleep_until(start);
  long long cpu_start[2] = {0, 0};
  for (int i = 0; i < n; ++i) cpu_start[i] = cpu_ns(servers.at(i).pid());
  if (probe_health) {
    for (auto next = start; next < end; next += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_until(next);
      const int i = turn(next);
      PlainClient probe(servers.at(i).port(), "/health", true);
      const auto t0 = Clock::now();
      Figure& f = out[static_cast<size_t>(i)];
      if (probe.ask())
        f.health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      else
        ++f.failed;
    }
  }
  std::this_thread::sleep_until(end);
  long long cpu[2] = {0, 0};
  for (int i = 0; i < n; ++i) cpu[i] = cpu_ns(servers.at(i).pid()) - cpu_start[i];
  long answered[2] = {0, 0}, asked = 0;
  double client_us = 0;
  for (auto [pid, fd] : children) {
    long counts[kCounts] = {};
    if (::read(fd, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) ++out[0].failed;
    ::close(fd);
    rusage usage{};
    ::wait4(pid, nullptr, 0, &usage);
    for (int i = 0; i < n; ++i) {
      answered[i] += counts[2 * i];
      out[static_cast<size_t>(i)].failed += counts[2 * i + 1];
    }
    asked += counts[4];
    client_us += 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  if (static_cast<int>(children.size()) < processes) out[0].failed += processes - static_cast<long>(children.size());
  for (int i = 0; i < n; ++i) {
    Figure& f = out[static_cast<size_t>(i)];
    f.per_second = static_cast<double>(answered[i]) / seconds;
    f.server_cpu_us = answered[i] ? static_cast<double>(cpu[i]) / 1000.0 / static_cast<double>(answered[i]) : 0;
    f.client_cpu_us = asked ? client_us / static_cast<double>(asked) : 0;
  }
  if (n == 1) return {out[0], Figure{}};
  return servers.is_ours(0) ? std::pair{out[0], out[1]} : std::pair{out[1], out[0]};
}

// Milliseconds of `count` GET /health of each server, otherwise idle, asked every 20 ms of each in turn, on one
// kept-alive connection or on a new connection each (as the shell's supervisor asks).
std::pair<Figure, Figure> idle_health(const Servers& servers, int count, bool kept_alive) {
  const int n = servers.count();
  std::vector<Figure> out(static_cast<size_t>(n));
  std::vector<std::unique_ptr<PlainClient>> kept;
  for (int i = 0; i < n; ++i) kept.push_back(std::make_unique<PlainClient>(servers.at(i).port(), "/health", false));
  for (int k = 0; k < count * n; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 / n));
    const int i = k % n;
    PlainClient fresh(servers.at(i).port(), "/health", true);
    auto t0 = Clock::now();
    Figure& f = out[static_cast<size_t>(i)];
    if ((kept_alive ? *kept[static_cast<size_t>(i)] : fresh).ask())
      f.health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else
      ++f.failed;
  }
  if (n == 1) return {out[0], Figure{}};
  return servers.is_ours(0) ? std::pair{out[0], out[1]} : std::pair{out[1], out[0]};
}

// ---- the servers --------------------------------------------------------------------------------------------

// A server of `binary` (empty: the one under test) with ten voices to list.
std::unique_ptr<ServerProcess> start_with_profiles(const TempDir& data, const std::string& binary = "") {
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  opts.binary = binary;
  auto server = std::make_unique<ServerProcess>(opts);
  auto c = server->client();
  for (int i = 0; i < 10; ++i) {
    auto r = c.Post("/profiles", json({{"name", "Voice " + std::to_string(i)}, {"language", "en"}}).dump(),
                    "application/json");
    if (!r || r->status != 200) throw std::runtime_error("profile creation failed");
  }
  return server;
}

// Holds this process, and so every client and server it starts, to the cores of `list` ("0-3,6"). Returns what it
// runs on, for the report.
std::string hold_to_cores(const char* list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (list && *list) {
    std::string text = list;
    for (size_t at = 0; at < text.size();) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      const std::string part = text.substr(at, comma - at);
      const size_t dash = part.find('-');
      const int first = std::atoi(part.c_str());
      const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
      for (int c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
      at = comma + 1;
    }
    if (CPU_COUNT(&set) == 0 || ::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "QUILLMAR_BENCH_CORES=%s: not a list of cores this process may use\n", list);
      std::exit(2);
    }
  }
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores += (cores.empty() ? "" : ",") + std::to_string(c);
  return std::to_string(CPU_COUNT(&set)) + " cores (" + cores + ")" + (list && *list ? "" : ", all it may use");
}

// ---- the rounds ---------------------------------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// A figure measured on both servers within every round.
struct Measure {
  std::string name;
  std::function<std::pair<Figure, Figure>(const Servers&)> run;
  bool rate;  // a rate with processor time (else a latency)
  std::vector<Figure> ours, theirs;
};

using Of = double (*)(const Figure&);
double rate_of(const Figure& f) { return f.per_second; }
double cpu_of(const Figure& f) { return f.server_cpu_us; }
double client_of(const Figure& f) { return f.client_cpu_us; }
double p50(const Figure& f) { return percentile(f.health_ms, 0.5); }
double p99(const Figure& f) { return percentile(f.health_ms, 0.99); }

std::vector<double> ratios(const Measure& m, Of of) {
  std::vector<double> out;
  for (size_t r = 0; r < m.ours.size() && r < m.theirs.size(); ++r)
    out.push_back(of(m.ours[r]) / std::max(1e-9, of(m.theirs[r])));
  return out;
}

std::vector<double> each(const std::vector<Figure>& figures, Of of) {
  std::vector<double> out;
  for (const Figure& f : figures) out.push_back(of(f));
  return out;
}

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%.2fx / %.2fx / %.2fx", *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()));
  return text;
}

std::string latency_text(const std::vector<double>& ms) {
  char text[96];
  std::snprintf(text, sizeof text, "p50 %6.3f ms, p99 %6.3f ms", percentile(ms, 0.5), percentile(ms, 0.99));
  return text;
}

std::string describe(const Measure& m, const Figure& f) {
  char text[160];
  if (m.rate)
    std::snprintf(text, sizeof text, "%7.0f requests/s, %6.1f us of processor each", f.per_second, f.server_cpu_us);
  std::string out = m.rate ? text : latency_text(f.health_ms);
  if (f.failed) out += " (" + std::to_string(f.failed) + " failed)";
  return out;
}

void print_ratio(const Measure& m, const Figure& a, const Figure& b) {
  if (m.rate)
    std::printf("  %-52s reference  %s: %.2fx the rate, %.2fx the processor time\n", "", describe(m, b).c_str(),
                a.per_second / std::max(1e-9, b.per_second), a.server_cpu_us / std::max(1e-9, b.server_cpu_us));
  else
    std::printf("  %-52s reference  %s: p50 %.2fx, p99 %.2fx\n", "", describe(m, b).c_str(),
                p50(a) / std::max(1e-9, p50(b)), p99(a) / std::max(1e-9, p99(b)));
}

// The figures of one server on its own: kept-alive throughput from 1, 4 and 8 client threads and from
// `processes` client processes, then the latency of bursts of new connections at once.
void opening_figures(ServerProcess& server, int seconds, int bursts, int processes, long& failures,
                     long& burst_failures) {
  constexpr int kBurst = 64;
  long burst_failed = 0;
  double one = 0;
  for (int clients : {1, 4, 8}) {
    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<long> answered{0}, failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < clients; ++t)
      pool.emplace_back([&] {
        PlainClient c(server.port(), "/profiles", false);
        while (!stop) {
          bool ok = c.ask();
          if (measuring) ++(ok ? answered : failed);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connections open, caches warm
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double rate =
        static_cast<double>(answered.load()) / std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : pool) t.join();
    if (clients == 1) one = rate;
    failures += failed;
    std::printf("  %d client thread%s on kept-alive connections: %8.0f requests/s  (%.2fx of one client, %ld failed)\n",
                clients, clients == 1 ? " " : "s", rate, one > 0 ? rate / one : 0.0, failed.load());
  }
  {
    Figure f = load(Servers{&server, nullptr, true}, ClientKind::kept_alive, processes, seconds, false).first;
    failures += f.failed;
    std::printf("  %d client processes, kept alive:    %8.0f requests/s  (%ld failed; server %.1f us of processor per"
                " answer)\n",
                processes, f.per_second, f.failed, f.server_cpu_us);
  }

  std::vector<double> ms;
  for (int b = 0; b < bursts; ++b) {
    std::latch go(kBurst + 1);
    std::vector<double> mine(kBurst, -1);
    std::vector<std::thread> pool;
    Clock::time_point start;
    for (int t = 0; t < kBurst; ++t)
      pool.emplace_back([&, t] {
        go.arrive_and_wait();
        auto c = server.client();
        auto r = c.Get("/profiles");
        if (r && r->status == 200)
          mine[static_cast<size_t>(t)] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    start = Clock::now();
    go.arrive_and_wait();
    for (auto& t : pool) t.join();
    for (double v : mine) {
      if (v < 0) ++burst_failed;
      else ms.push_back(v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("  %d bursts of %d new connections at once: p50 %.1f ms, p99 %.1f ms, max %.1f ms  (%ld failed)\n",
              bursts, kBurst, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), burst_failed);
  burst_failures += burst_failed;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  constexpr int kProcesses = 8;
  const std::string cores = hold_to_cores(std::getenv("QUILLMAR_BENCH_CORES"));

  TempDir data, reference_data;
  auto server_owner = start_with_profiles(data);
  ServerProcess& server = *server_owner;
  const char* reference_bin = std::getenv("QUILLMAR_REFERENCE_SERVER_BIN");
  const bool compare = reference_bin && *reference_bin;
  std::unique_ptr<ServerProcess> reference;
  if (compare) reference = start_with_profiles(reference_data, reference_bin);

  std::printf("quillmar-server, GET /profiles (10 profiles), on %s, load average %s at the start\n", cores.c_str(),
              load_average().c_str());
  // The reference takes the same opening figures as this build, so that both come to the rounds having served
  // the same.
  long failures = 0, burst_failures = 0;
  for (ServerProcess* s : {&server, reference.get()}) {
    if (!s) continue;
    if (compare) std::printf("%s:\n", s == &server ? "this build" : "the reference");
    opening_figures(*s, seconds, bursts, kProcesses, failures, burst_failures);
  }

  auto rate_measure = [&](ClientKind kind, int processes, bool probe) {
    return [=](const Servers& s) { return load(s, kind, processes, seconds, probe); };
  };
  Measure plain_one{"1 client, kept alive", rate_measure(ClientKind::kept_alive, 1, false), true, {}, {}};
  Measure kept_many{"8 client processes, kept alive", rate_measure(ClientKind::kept_alive, kProcesses, false), true,
                    {}, {}};
  Measure fresh_one{"1 client, a new connection per request", rate_measure(ClientKind::fresh, 1, false), true, {},
                    {}};
  Measure fresh_many{"8 client processes, a new connection per request",
                     rate_measure(ClientKind::fresh, kProcesses, true), true, {}, {}};
  Measure library_one{"1 client, kept alive, the library's client", rate_measure(ClientKind::library, 1, false),
                      true, {}, {}};
  Measure idle_kept{"idle /health, one kept-alive connection",
                    [](const Servers& s) { return idle_health(s, 200, true); }, false, {}, {}};
  Measure idle_fresh{"idle /health, a new connection each",
                     [](const Servers& s) { return idle_health(s, 200, false); }, false, {}, {}};
  Measure* measures[] = {&plain_one, &kept_many, &fresh_one, &fresh_many, &library_one, &idle_kept, &idle_fresh};
  const char* const under_load = "  /health meanwhile, a new connection each";

  std::printf("\n%d rounds, %d s of each server's turns per figure, %s\n", rounds, seconds,
              compare ? ("this build and the reference build " + std::string(reference_bin) +
                         " in turns of " + std::to_string(kSlice.count()) + " ms within each figure")
                            .c_str()
                      : "this build only (QUILLMAR_REFERENCE_SERVER_BIN names a build to compare with)");
  for (int r = 0; r < rounds; ++r) {
    const Servers servers{&server, reference.get(), r % 2 == 0};
    std::printf("round %d, %s, load average %s at its start:\n", r + 1,
                !compare ? "this build" : servers.ours_first ? "this build's turn first" : "the reference's turn first",
                load_average().c_str());
    for (Measure* m : measures) {
      auto [a, b] = m->run(servers);
      failures += a.failed + b.failed;
      m->ours.push_back(a);
      std::printf("  %-52s this build %s\n", m->name.c_str(), describe(*m, a).c_str());
      if (compare) {
        m->theirs.push_back(b);
        print_ratio(*m, a, b);
      }
      if (m == &fresh_many) {
        std::printf("  %-52s this build %s\n", under_load, latency_text(a.health_ms).c_str());
        if (compare) print_ratio(idle_fresh, Figure{.health_ms = a.health_ms}, Figure{.health_ms = b.health_ms});
      }
      std::fflush(stdout);
    }
  }

  if (compare) {
    std::printf("\nthis build against the reference, each ratio taken within a round (least / median / largest of"
                " %d rounds), load average %s now:\n",
                rounds, load_average().c_str());
    for (const Measure* m : measures) {
      if (m->rate)
        std::printf("  %-52s rate %s, processor time per answer %s\n", m->name.c_str(),
                    spread(ratios(*m, rate_of)).c_str(), spread(ratios(*m, cpu_of)).c_str());
      else
        std::printf("  %-52s p50 %s, p99 %s\n", m->name.c_str(), spread(ratios(*m, p50)).c_str(),
                    spread(ratios(*m, p99)).c_str());
      if (m == &fresh_many)
        std::printf("  %-52s p50 %s, p99 %s\n", under_load, spread(ratios(*m, p50)).c_str(),
                    spread(ratios(*m, p99)).c_str());
    }
    // The library's client against the plain one, round by round: they disagree when the library's ratio lies on
    // the same side of the plain client's in every round, by more than a few hundredths in the median.
    const std::vector<double> plain = ratios(plain_one, rate_of), library = ratios(library_one, rate_of);
    std::vector<double> apart;
    for (size_t r = 0; r < plain.size() && r < library.size(); ++r) apart.push_back(library[r] - plain[r]);
    const double plain_ratio = median(plain), library_ratio = median(library);
    const bool one_side = std::all_of(apart.begin(), apart.end(), [](double d) { return d > 0; }) ||
                          std::all_of(apart.begin(), apart.end(), [](double d) { return d < 0; });
    const bool agree = apart.size() < 3 || !one_side || std::abs(median(apart)) < 0.05;
    std::printf("  one client: the library's client %s the plain client (median %.2fx against %.2fx, %+.2f to %+.2f"
                " apart in the rounds)",
                agree ? "agrees with" : "disagrees with", library_ratio, plain_ratio,
                apart.empty() ? 0.0 : *std::min_element(apart.begin(), apart.end()),
                apart.empty() ? 0.0 : *std::max_element(apart.begin(), apart.end()));
    if (agree) {
      std::printf("\n");
    } else {
      // One client waits for each answer before it asks again: each exchange takes the server's time and the
      // client's own. What the library's client spends beyond the plain one, added to every exchange with either
      // server, gives the ratio it would show were that the whole difference.
      const double extra_us = median(each(library_one.ours, client_of)) - median(each(plain_one.ours, client_of));
      const double ours_us = 1e6 / std::max(1.0, median(each(plain_one.ours, rate_of)));
      const double theirs_us = 1e6 / std::max(1.0, median(each(plain_one.theirs, rate_of)));
      const double expected = (theirs_us + extra_us) / std::max(1e-9, ours_us + extra_us);
      const bool explained = std::abs(expected - library_ratio) <= std::abs(expected - plain_ratio);
      std::printf(
          ": per request the library's client spends %.1f us more of its own processor than the plain client; added to"
          " each exchange (%.0f us with this build, %.0f us with the reference), that %s %.2fx\n",
          extra_us, ours_us, theirs_us, explained ? "accounts for it, making" : "does not account for it: it would make",
          expected);
    }
  }
  std::printf("load average %s at the end\n", load_average().c_str());
  return failures + burst_failures == 0 ? 0 : 1;
}
