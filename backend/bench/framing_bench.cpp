// Prints how the server reads request framing that other readers would read otherwise, and what a client that
// leaves while its request waits costs it:
//  1. Chunked JSON bodies whose size lines the HTTP library's strtoul() reads otherwise than plain hex digits ("0x",
//     a leading blank, a sign), sent in 64 KiB chunks: the answer, how much was sent before it, and how far the
//     server's resident memory rose. Goal: refused (400) before any of the body is read; plain size lines are
//     stopped at the route's limit (413 at 4 MiB).
//  2. A request parked while all 16 places among the body readers are held (by bodies that keep coming), whose
//     client then resets (SO_LINGER 0) or closes its connection: how soon its descriptor is closed, and the
//     server's processor time in each of the next seconds. Goal: closed at once, at rest (<= 1 % of a core) within
//     a second.
//  3. Framing edges: what each is answered, how soon, and whether the connection then ends. Goal: every one
//     answered at once (403 or 417 without "100 Continue"; 501 or 400; 400), HTTP/1.0 closed and said so.
//  4. Heads the HTTP library reads otherwise than the reception (a bare LF, a folded line, a URL-encoded or a
//     second Expect), each followed by a body that keeps coming and a request of its own (GET /health): what is
//     answered, how much was sent before the first answer, how far the server's memory rose, and whether the
//     request inside the body was answered. Goal: 400 before any body, no rise, nothing inside answered.
//  5. Chunk size and extension lines of 96-400 MiB. Goal: 400 at once, memory rise <= 10 MB.
//  6. Statuses: an unknown expectation (417 at once, not 408 after 10 s) and a range in an unknown unit (200 whole).
//
//   backend_bench_framing_bench [body_mib=256] [sections=123456]
//
// QUILLMAR_SERVER_BIN runs another build.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "process_memory.h"
#include "raw_connection.h"
#include "test_server.h"

using namespace qmtest;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<ServerProcess> start_server(const TempDir& data) {
  ServerProcess::Options opts{data.path()};
  opts.parent_pid = 0;
  return std::make_unique<ServerProcess>(opts);
}

std::string host(const ServerProcess& server) { return "127.0.0.1:" + std::to_string(server.port()); }

int open_fds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends a chunked JSON body to POST /channels, each 64 KiB chunk announced with `size_line` (a printf format of
// the size), up to `limit` bytes, and stops once an answer has come.
void chunked_body(const char* name, const char* size_line, size_t limit) {
  TempDir data;
  auto server = start_server(data);
  RawConnection conn(server->port(), 30);
  const std::string piece(64 * 1024, ' ');
  char line[32];
  std::snprintf(line, sizeof line, size_line, piece.size());
  const std::string chunk = line + std::string("\r\n") + piece + "\r\n";
  long before = rss_kib(server->pid()), peak = before;
  auto start = Clock::now();
  conn.send("POST /channels HTTP/1.1\r\nHost: " + host(*server) +
            "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  size_t sent = 0;
  pollfd p{conn.fd(), POLLIN, 0};
  while (sent < limit && ::poll(&p, 1, 0) == 0 && conn.send(chunk)) {
    sent += piece.size();
    if (sent % (size_t{4} << 20) == 0) peak = std::max(peak, rss_kib(server->pid()));
  }
  if (sent >= limit) conn.send("0\r\n\r\n");
  RawReply reply = conn.read_reply();
  peak = std::max(peak, rss_kib(server->pid()));
  std::printf("  %-34s answer %s after %7.1f MiB sent, %6.2f s; server memory +%.1f MiB\n", name,
              reply.status ? std::to_string(reply.status).c_str() : "none", static_cast<double>(sent) / (1 << 20),
              ms_since(start) / 1000, static_cast<double>(peak - before) / 1024);
  std::fflush(stdout);
}

// Holds every body-reader place with uploads that keep coming, parks one more request, and lets its client go.
void parked_client_goes(bool reset) {
  TempDir data;
  auto server = start_server(data);
  const std::string upload = "PUT /settings/captures HTTP/1.1\r\nHost: " + host(*server) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" +
                             std::string(300 * 1024, ' ');
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server->port(), 1));
    readers.back()->send(upload);
  }
  // A byte for each every 250 ms (a worker that reads a body waits 5 s at most for its next bytes); meanwhile,
  // notes when the server's descriptors are back to `fds_before`.
  double closed_ms = -1;
  int fds_before = 0;
  Clock::time_point gone;
  auto keep_coming = [&](std::chrono::milliseconds how_long) {
    auto next_byte = Clock::now();
    for (auto end = Clock::now() + how_long; Clock::now() < end;) {
      if (Clock::now() >= next_byte) {
        for (auto& r : readers) r->send(" ");
        next_byte += std::chrono::milliseconds(250);
      }
      if (gone != Clock::time_point{} && closed_ms < 0 && open_fds(server->pid()) <= fds_before)
        closed_ms = ms_since(gone);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto cpu_percent = [&](std::chrono::milliseconds how_long) {
    long cpu = cpu_ms(server->pid());
    keep_coming(how_long);
    return static_cast<double>(cpu_ms(server->pid()) - cpu) / static_cast<double>(how_long.count()) * 100;
  };
  keep_coming(std::chrono::milliseconds(500));
  fds_before = open_fds(server->pid());
  auto parked = std::make_unique<RawConnection>(server->port(), 1);
  parked->send(upload);
  keep_coming(std::chrono::milliseconds(500));
  const int fds_parked = open_fds(server->pid());
  const double parked_cpu = cpu_percent(std::chrono::milliseconds(1000));
  if (reset) {
    linger now{1, 0};
    ::setsockopt(parked->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  gone = Clock::now();
  parked.reset();
  std::string seconds;
  for (int s = 0; s < 4; ++s) {
    char one[16];
    std::snprintf(one, sizeof one, " %5.1f %%", cpu_percent(std::chrono::milliseconds(1000)));
    seconds += one;
  }
  std::printf(
      "  %-28s descriptors %d -> %d, closed %s; server processor time: %.1f %% while parked, then in"
      " seconds 1-4:%s\n",
      reset ? "client resets (SO_LINGER 0)" : "client closes", fds_before, fds_parked,
      closed_ms < 0 ? "not within 4 s" : (std::to_string(static_cast<int>(closed_ms)) + " ms after").c_str(),
      parked_cpu, seconds.c_str());
  std::fflush(stdout);
}

struct Edge {
  const char* name;
  std::string request;  // "{host}" is replaced
};

// Sends one edge case and reads every answer until the connection ends or nothing comes for 12 s (longer than the
// server's request time of 10 s).
void framing_edge(const ServerProcess& server, const Edge& edge) {
  std::string request = edge.request;
  for (size_t at; (at = request.find("{host}")) != std::string::npos;) request.replace(at, 6, host(server));
  RawConnection conn(server.port(), 12);
  auto start = Clock::now();
  conn.send(request);
  std::string answers, first_ms;
  for (;;) {
    RawReply reply = conn.read_reply();
    if (!reply.status) break;
    if (first_ms.empty()) first_ms = std::to_string(static_cast<int>(ms_since(start))) + " ms";
    bool close = reply.headers.find("Connection: close") != std::string::npos;
    answers += (answers.empty() ? "" : ", ") + std::to_string(reply.status) + (close ? " (Connection: close)" : "");
  }
  const double ended_ms = ms_since(start);
  char ended[48] = "still open after 12 s of silence";
  if (ended_ms < 11900) std::snprintf(ended, sizeof ended, "ended after %.0f ms", ended_ms);
  std::printf("  %-44s %-44s first after %-8s connection %s\n", edge.name,
              answers.empty() ? "no answer" : answers.c_str(), first_ms.empty() ? "-" : first_ms.c_str(), ended);
  std::fflush(stdout);
}

// One request whose body keeps coming: `head`, then `filler` again and again until `limit` bytes are sent or an
// answer is there, then `tail`. Every answer is read until the connection ends or nothing comes for 12 s.
struct Streamed {
  const char* name;
  std::string head;  // "{host}" is replaced
  std::string filler;
  size_t limit;
  std::string tail;
};

void streamed(const Streamed& c) {
  TempDir data;
  auto server = start_server(data);
  std::string head = c.head, tail = c.tail;
  for (std::string* text : {&head, &tail})
    for (size_t at; (at = text->find("{host}")) != std::string::npos;) text->replace(at, 6, host(*server));
  if (size_t at = head.find("{tail_length}"); at != std::string::npos) head.replace(at, 13, std::to_string(tail.size()));
  RawConnection conn(server->port(), 12);
  const long before = rss_kib(server->pid());
  long peak = before;
  const auto start = Clock::now();
  size_t sent = head.size();
  conn.send(head);
  pollfd p{conn.fd(), POLLIN, 0};
  size_t next_sample = size_t{4} << 20;
  while (sent < c.limit && ::poll(&p, 1, 0) == 0 && conn.send(c.filler)) {
    sent += c.filler.size();
    if (sent >= next_sample) {
      peak = std::max(peak, rss_kib(server->pid()));
      next_sample += size_t{4} << 20;
    }
  }
  const bool answered_early = ::poll(&p, 1, 0) > 0;
  if (!answered_early && conn.send(tail)) sent += tail.size();
  std::string answers;
  double first_ms = -1;
  int finals = 0;
  for (;;) {
    RawReply reply = conn.read_reply();
    if (!reply.status) break;
    if (first_ms < 0) first_ms = ms_since(start);
    answers += (answers.empty() ? "" : ", ") + std::to_string(reply.status);
    finals += reply.status != 100;
    peak = std::max(peak, rss_kib(server->pid()));
  }
  peak = std::max(peak, rss_kib(server->pid()));
  // The body carries one request of its own: a second final answer is its answer.
  const bool inside_answered = finals > 1;
  std::printf("  %-40s answers %-16s first after %8.1f ms, %9.3f MiB sent; memory +%6.1f MiB; inside answered: %s\n",
              c.name, answers.empty() ? "none" : answers.c_str(), first_ms, static_cast<double>(sent) / (1 << 20),
              static_cast<double>(peak - before) / 1024, inside_answered ? "YES" : "no");
  std::fflush(stdout);
}

void heads_read_two_ways(size_t body_mib) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string inside = "GET /health HTTP/1.1\r\nHost: {host}\r\n\r\n";
  const std::string piece(64 * 1024, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  const std::string chunk = size_line + piece + "\r\n";
  const std::string end = "0\r\n\r\n";
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n";
  char form_line[32];
  std::snprintf(form_line, sizeof form_line, "%zx\r\n", form.size());
  const Streamed cases[] = {
      {"bare LF, then chunked: PUT /settings/captures",
       "PUT /settings/captures HTTP/1.1\r\nHost: {host}\r\n" + json + "X: a\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, body_mib << 20, end + inside},
      {"bare LF, then chunked: POST /captures",
       "POST /captures HTTP/1.1\r\nHost: {host}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "X: a\nTransfer-Encoding: chunked\r\n\r\n" + std::string(form_line) + form + "\r\n",
       chunk, size_t{1100} << 20, end + inside},
      {"bare LF, then size line 0x2",
       "PUT /settings/captures HTTP/1.1\r\nHost: {host}\r\n" + json + "X: a\nTransfer-Encoding: chunked\r\n\r\n" +
           "0x2\r\n{}\r\n",
       "", 0, end + inside},
      {"folded Transfer-Encoding: POST /channels",
       "POST /channels HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding:\r\n chunked\r\n\r\n", "", 0,
       inside},
      {"Expect: 100-%63ontinue, foreign Origin",
       "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Origin: https://evil.example\r\n" +
           "Expect: 100-%63ontinue\r\nContent-Length: {tail_length}\r\n\r\n",
       "", 0, inside},
      {"two Expect lines",
       "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Expect: 100-continue\r\nExpect: 100-continue\r\n" +
           "Content-Length: {tail_length}\r\n\r\n",
       "", 0, inside},
  };
  for (const auto& c : cases) streamed(c);
}

void long_chunk_lines() {
  const std::string zeros(64 * 1024, '0'), letters(64 * 1024, 'a');
  const std::string head = "POST /channels HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  streamed({"size line of 96 MiB of 0", head, zeros, size_t{96} << 20, "\r\n"});
  streamed({"size line of 400 MiB of 0", head, zeros, size_t{400} << 20, "\r\n"});
  streamed({"extension of 96 MiB (1;aaa...)", head + "1;", letters, size_t{96} << 20, "\r\n"});
  streamed({"extension of 200 MiB (1;aaa...)", head + "1;", letters, size_t{200} << 20, "\r\n"});
}

void statuses() {
  const std::string profile = R"({"name": "Edge", "language": "en"})";
  const std::string json = "Content-Type: application/json\r\nContent-Length: " + std::to_string(profile.size()) + "\r\n";
  streamed({"Expect: 200-ok", "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Expect: 200-ok\r\n\r\n", "", 0, ""});
  streamed({"Expect: 100-continue, foo",
            "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Expect: 100-continue, foo\r\n\r\n", "", 0, ""});
  streamed({"Range: items=0-1 on GET /health",
            "GET /health HTTP/1.1\r\nHost: {host}\r\nRange: items=0-1\r\nConnection: close\r\n\r\n", "", 0, ""});
}

}  // namespace

int main(int argc, char** argv) {
  const size_t body_mib = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 256;
  const std::string sections = argc > 2 ? argv[2] : "123456";
  auto section = [&](char n) { return sections.find(n) != std::string::npos; };

  if (section('4')) {
    std::printf("heads the library reads otherwise (a body that keeps coming, then a GET /health inside it):\n");
    heads_read_two_ways(body_mib);
    std::printf("\n");
  }
  if (section('5')) {
    std::printf("long chunk lines to POST /channels:\n");
    long_chunk_lines();
    std::printf("\n");
  }
  if (section('6')) {
    std::printf("statuses:\n");
    statuses();
    std::printf("\n");
  }
  if (!section('1') && !section('2') && !section('3')) return 0;

  std::printf("chunked JSON to POST /channels, up to %zu MiB in 64 KiB chunks, each size line written as:\n", body_mib);
  if (section('1')) {
  chunked_body("hex digits (\"10000\")", "%zx", body_mib << 20);
  chunked_body("\"0x10000\"", "0x%zx", body_mib << 20);
  chunked_body("a leading blank (\" 10000\")", " %zx", body_mib << 20);
  chunked_body("a sign (\"+10000\")", "+%zx", body_mib << 20);
  }

  if (section('2')) {
    std::printf("\na request parked behind 16 bodies being read, then its client goes:\n");
    parked_client_goes(true);
    parked_client_goes(false);
  }
  if (!section('3')) return 0;

  std::printf("\nframing edges (each on a new connection):\n");
  TempDir data;
  auto server = start_server(data);
  const std::string json = "Content-Type: application/json\r\n";
  const std::string profile = R"({"name": "Edge", "language": "en"})";
  const std::string smuggle = "5\r\n{}   \r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: {host}\r\n\r\n";
  const Edge edges[] = {
      {"Expect: 100-continue, foreign Origin", "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json +
                                                   "Origin: https://evil.example\r\nExpect: 100-continue\r\n" +
                                                   "Content-Length: " + std::to_string(profile.size()) + "\r\n\r\n"},
      {"Transfer-Encoding: xchunked",
       "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding: xchunked\r\n\r\n" + smuggle},
      {"Transfer-Encoding: gzip, chunked",
       "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding: gzip, chunked\r\n\r\n" + smuggle},
      {"Transfer-Encoding: chunked, identity",
       "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggle},
      {"Transfer-Encoding : chunked, a GET inside",
       "POST /profiles HTTP/1.1\r\nHost: {host}\r\n" + json + "Transfer-Encoding : chunked\r\n\r\n" + smuggle},
      {"HTTP/1.0, Connection: keep-alive, two GETs",
       "GET /health HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n\r\nGET /health HTTP/1.0\r\nHost: {host}\r\n"
       "Connection: keep-alive\r\n\r\n"},
  };
  for (const auto& edge : edges) framing_edge(*server, edge);
  return 0;
}
