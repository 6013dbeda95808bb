// Clients that never finish a request, that hold many connections, or that send a body without a length: none of
// them may hold the server's workers, descriptors or memory beyond fixed bounds, and each refused request still
// gets its answer. The server runs with short request and idle times (test hooks) so nothing here waits long.
#include <poll.h>

#include <fstream>
#include <sstream>

#include "body_framing.h"
#include "http_edge.h"
#include "process_memory.h"
#include "raw_connection.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;
using namespace std::chrono_literals;

int open_fds(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] auto& entry : qmtest::fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Connections the kernel has completed on the listening socket at `port` that the server has not accepted yet
// (the receive queue of a listening socket in /proc/net/tcp), or -1 when it is not found.
int unaccepted(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local.size() < 4 || std::stoi(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

class ConnectionBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::ServerProcess::Options opts{data_.path()};
    opts.env = {{"QUILLMAR_TEST_WIRE_REQUEST_MS", "1500"}, {"QUILLMAR_TEST_WIRE_IDLE_MS", "1500"},
                {"QUILLMAR_TEST_WIRE_MAX_CONNECTIONS", "24"}};
    server_ = std::make_unique<qmtest::ServerProcess>(opts);
  }
  qmtest::ServerProcess& server() { return *server_; }
  std::string head(const std::string& method, const std::string& path, const std::string& extra) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n" + extra +
           "\r\n";
  }
  // The server's open descriptors once their count holds for a moment (connections just asked on have gone).
  int descriptors_at_rest() {
    int at_rest = -1;
    for (int same = 0, tries = 0; same < 3 && tries < 50; ++tries) {
      std::this_thread::sleep_for(100ms);
      const int now = open_fds(server().pid());
      same = now == at_rest ? same + 1 : 0;
      at_rest = now;
    }
    return at_rest;
  }
  int health() {
    auto c = server_->client(10s);
    auto r = c.Get("/health");
    return r ? r->status : 0;
  }

  qmtest::TempDir data_;
  std::unique_ptr<qmtest::ServerProcess> server_;
};

// A request that does not arrive whole within the request time is answered 408 and closed, however steadily its
// bytes trickle in (each byte well within any per-read time-out).
TEST_F(ConnectionBounds, SlowRequestsAreAnsweredAndClosed) {
  struct Case {
    std::string name, start, trickle;
  } cases[] = {
      {"headers", head("GET", "/health", "").substr(0, 30), "x"},
      {"body with a length",
       head("PUT", "/settings/captures", "Content-Type: application/json\r\nContent-Length: 1000\r\n") + "{", " "},
      {"chunked body",
       head("PUT", "/settings/captures", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "1\r\n{\r\n",
       "1\r\n \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server().port(), 1);
    ASSERT_TRUE(conn.send(c.start));
    RawReply reply;
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (reply.status == 0 && std::chrono::steady_clock::now() < give_up) {
      conn.send(c.trickle);  // fails once the server has ended its side; the answer is still there to read
      reply = conn.read_reply();
    }
    EXPECT_EQ(reply.status, 408) << reply.headers;
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(health(), 200);
}

// More slow clients than the server has workers, and more idle connections than it keeps open: /health is still
// answered, and the server's descriptors stay within its connection bound.
TEST_F(ConnectionBounds, ManyHeldConnectionsNeitherBlockNorAccumulate) {
  ASSERT_EQ(health(), 200);
  const int before = open_fds(server().pid());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<RawConnection>(server().port(), 1));
    if (i % 2 == 0) held.back()->send("GET /health HTTP/1.1\r\nX-Slow: ");
  }
  // Room was made by closing the connections that had waited longest (well before any of them timed out at
  // 1.5 s). A loaded machine may take a moment to accept them all: until it has, the kernel holds the rest and the
  // server has had nothing to close yet.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while ((unaccepted(server().port()) != 0 || open_fds(server().pid()) > before + 24 + 2) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(unaccepted(server().port()), 0);
  EXPECT_LE(open_fds(server().pid()), before + 24 + 2);
  // The connection idle the longest was closed. When the server takes a flood in one batch, the place it makes
  // can hold none of the batch's first: those are answered "Too many connections" before they are closed.
  RawReply answer = held[1]->read_reply();
  EXPECT_TRUE(answer.status == 0 || answer.status == 503) << answer.headers;
  EXPECT_TRUE(held[1]->ended_by_server());
  for (int round = 0; round < 3; ++round) {
    for (auto& c : held) c->send("x");
    EXPECT_EQ(health(), 200);
  }
  held.clear();
  EXPECT_EQ(health(), 200);
}

// A client that opens a connection for each request is answered on it, and the connection ends cleanly (no reset
// that could cost the client its answer) once the client says the request is its last, however it sends it:
// at once or later than a worker waits for it, with bytes behind it. A connection that asks nothing, or keeps
// alive and then goes, is let go too. More of them than the server keeps open are served one after another (each
// is counted out as it ends: a miscount would turn new clients away as too many), and none is left open after.
TEST_F(ConnectionBounds, AConnectionPerRequestIsAnsweredAndLetGo) {
  const std::string closing = head("GET", "/health", "Connection: close\r\n");
  struct Case {
    std::string name, request;  // no request: the client connects and goes
    std::chrono::milliseconds after_connect;
    bool server_ends;  // after the answer
  } cases[] = {
      {"asks to close", closing, 0ms, true},
      {"asks to close, later than a worker waits", closing, 100ms, true},
      {"asks to close, another request behind", closing + head("GET", "/health", ""), 0ms, true},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 0ms, true},
      {"keeps alive, then goes", head("GET", "/health", ""), 0ms, false},
      {"asks nothing", "", 0ms, false},
  };
  ASSERT_EQ(health(), 200);
  const int at_rest = descriptors_at_rest();
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      RawConnection conn(server().port(), 3);
      ASSERT_TRUE(conn.connected());
      std::this_thread::sleep_for(c.after_connect);
      if (c.request.empty()) continue;
      ASSERT_TRUE(conn.send(c.request));
      RawReply reply = conn.read_reply();
      ASSERT_EQ(reply.status, 200) << reply.headers << reply.body;
      EXPECT_EQ(json::parse(reply.body, nullptr, false).value("status", ""), "healthy");
      if (c.server_ends) EXPECT_TRUE(conn.ended_by_server()) << "a clean end after the answer, not a reset";
    }
  }
  for (auto end = std::chrono::steady_clock::now() + 5s;
       open_fds(server().pid()) != at_rest && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_fds(server().pid()), at_rest);
  EXPECT_EQ(health(), 200);
}

// A connection whose answer is its last, and whose client sent nothing after the request, is closed by the server
// as the answer goes: by the time the client sees its end, the server holds nothing of it, even while the client
// keeps its socket open (a lingering close would hold each for seconds, and cost a trip through the reception).
TEST_F(ConnectionBounds, ALastAnswerClosesTheConnectionAsItGoes) {
  ASSERT_EQ(health(), 200);
  const int at_rest = descriptors_at_rest();
  const std::pair<const char*, std::string> cases[] = {
      {"asks to close", head("GET", "/health", "Connection: close\r\n")},
      {"asks to close among other options", head("GET", "/profiles", "Connection: TE, close\r\nTE: trailers\r\n")},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n"},
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int round = 0; round < 4; ++round)
    for (const auto& [name, request] : cases) {
      SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
      auto conn = std::make_unique<RawConnection>(server().port(), 3);
      ASSERT_TRUE(conn->connected());
      ASSERT_TRUE(conn->send(request));
      RawReply reply = conn->read_reply();
      ASSERT_EQ(reply.status, 200) << reply.headers << reply.body;
      EXPECT_TRUE(conn->ended_by_server());
      held.push_back(std::move(conn));
    }
  // Anything else the server opens meanwhile comes and goes; the connections must already be gone.
  int now = open_fds(server().pid());
  for (auto end = std::chrono::steady_clock::now() + 500ms; now > at_rest && std::chrono::steady_clock::now() < end;
       now = open_fds(server().pid()))
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(now, at_rest) << held.size() << " clients hold their sockets open";
}

// A body without Content-Length is refused once it passes what its route takes, while it is still being sent,
// and the refusal is answered; a route that does not exist reads none of it.
TEST_F(ConnectionBounds, UnframedBodiesAreRefusedWhileStreaming) {
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, path, coding;
    int status;
  } cases[] = {
      {"chunked JSON", "/settings/captures", "chunked", 413},
      {"chunked JSON-RPC", "/mcp", "chunked", 413},
      {"identity JSON", "/settings/captures", "identity", 413},
      {"chunked to no route", "/no/such/route", "chunked", 404},
  };
  const std::string piece(64 * 1024, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long rss_before = qmtest::rss_kib(server().pid());
    RawConnection conn(server().port(), 1);
    const std::string method = c.path == "/settings/captures" ? "PUT" : "POST";
    ASSERT_TRUE(conn.send(head(method, c.path, json_type + "Transfer-Encoding: " + c.coding + "\r\n")));
    size_t sent = 0;
    pollfd p{conn.fd(), POLLIN, 0};
    while (sent < (48u << 20) && ::poll(&p, 1, 0) == 0) {
      bool ok = c.coding == "chunked" ? conn.send("10000\r\n" + piece + "\r\n") : conn.send(piece);
      if (!ok) break;
      sent += piece.size();
    }
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // What the sockets' buffers hold on the way is sent before the answer can be seen.
    EXPECT_LE(sent, size_t{16} << 20);
    EXPECT_LT(qmtest::rss_kib(server().pid()) - rss_before, 32 * 1024);
  }
  // A chunk announced beyond an upload's limit is refused from its size line.
  RawConnection conn(server().port(), 4);
  ASSERT_TRUE(conn.send(head("POST", "/transcribe", "Content-Type: multipart/form-data; boundary=x\r\n"
                                                    "Transfer-Encoding: chunked\r\n") +
                        "40000001\r\n--x\r\n"));
  EXPECT_EQ(conn.read_reply().status, 413);
  EXPECT_EQ(health(), 200);
}

// A body that keeps arriving at a steady pace is read whole however long past the request time it takes, whether
// the reception holds it in memory or (beyond what it holds) in a file, with or without length.
TEST_F(ConnectionBounds, BodiesArrivingAtASteadyPaceAreNotCut) {
  const std::string json = R"({"model_name": "whisper-base"})";
  struct Case {
    std::string name;
    size_t pieces;
    bool chunked;
  } cases[] = {
      {"in memory, with a length", 3, false},
      {"in a file, with a length", 6, false},
      {"in a file, chunked", 6, true},
  };
  const std::string piece(64 * 1024, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t length = c.pieces * piece.size() + json.size();
    RawConnection conn(server().port(), 10);
    ASSERT_TRUE(conn.send(head("POST", "/models/download/cancel",
                               "Content-Type: application/json\r\n" +
                                   (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                              : "Content-Length: " + std::to_string(length) + "\r\n"))));
    // A piece every 600 ms: the whole body takes well over the request time (1.5 s here).
    for (size_t i = 0; i < c.pieces; ++i) {
      std::this_thread::sleep_for(600ms);
      ASSERT_TRUE(conn.send(c.chunked ? "10000\r\n" + piece + "\r\n" : piece));
    }
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", json.size());
    ASSERT_TRUE(conn.send(c.chunked ? size_line + json + "\r\n0\r\n\r\n" : json));
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

// Clients that ask before sending a body, and clients that send their next request before the answer, are served
// as before.
TEST_F(ConnectionBounds, ContinueAndPipelinedRequestsAreServed) {
  const std::string body = R"({"model_name": "whisper-base"})";
  const std::string json_length =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  RawConnection conn(server().port());
  ASSERT_TRUE(conn.send(head("POST", "/models/download/cancel", json_length + "Expect: 100-continue\r\n")));
  EXPECT_EQ(conn.read_reply().status, 100);
  ASSERT_TRUE(conn.send(body));
  EXPECT_EQ(conn.read_reply().status, 200);
  ASSERT_TRUE(conn.send(head("GET", "/health", "") + head("POST", "/models/download/cancel", json_length) + body +
                        head("GET", "/health", "")));
  for (int expected : {200, 200, 200}) EXPECT_EQ(conn.read_reply().status, expected);
}

// A worker that has answered goes on with the connection's next request only when it is all there; one still
// arriving, or one whose body goes to a file, goes back through the reception and is served all the same, on the
// same connection.
TEST_F(ConnectionBounds, EveryKindOfNextRequestIsServedOnAKeptAliveConnection) {
  const std::string health = head("GET", "/health", "");
  const std::string json = R"({"model_name": "whisper-base"})";
  const std::string large_body = std::string(300 * 1024, ' ') + json;
  RawConnection conn(server().port(), 4);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(conn.send(health));
    EXPECT_EQ(conn.read_reply().status, 200);
    // Its head in two parts, some time apart.
    ASSERT_TRUE(conn.send(health.substr(0, 10)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.send(health.substr(10)));
    EXPECT_EQ(conn.read_reply().status, 200);
    // A body beyond what the reception holds in memory, right after the answer.
    ASSERT_TRUE(conn.send(
        head("POST", "/models/download/cancel",
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(large_body.size()) + "\r\n") +
        large_body));
    RawReply cancelled = conn.read_reply();
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  }
}

// A request whose body is arriving into a file beside sixteen others, whose client then resets or closes its
// connection, is let go at once: its descriptor and its body's file are closed and the server goes back to rest
// (an error that epoll reports at every wait must not keep the reception turning).
TEST_F(ConnectionBounds, ARequestWhoseClientGoesWhileItsBodyArrivesIsLetGoAtOnce) {
  const std::string upload =
      head("PUT", "/settings/captures", "Content-Type: application/json\r\nContent-Length: 1000000\r\n") +
      std::string(300 * 1024, ' ');
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // The descriptors of the round before are all closed by the time the count holds for a moment.
    const int at_rest = descriptors_at_rest();
    // Sixteen bodies larger than what the reception holds in memory, kept coming slowly.
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 16; ++i) {
      readers.push_back(std::make_unique<RawConnection>(server().port(), 1));
      ASSERT_TRUE(readers.back()->send(upload));
    }
    auto keep_coming = [&](std::chrono::milliseconds how_long) {
      for (auto end = std::chrono::steady_clock::now() + how_long; std::chrono::steady_clock::now() < end;) {
        for (auto& r : readers) r->send(" ");
        std::this_thread::sleep_for(100ms);
      }
    };
    // Each of them holds its connection and its body's file once its first 256 KiB are in.
    auto keep_coming_until = [&](int fds) {
      for (auto end = std::chrono::steady_clock::now() + 10s;
           open_fds(server().pid()) != fds && std::chrono::steady_clock::now() < end;)
        keep_coming(100ms);
      return open_fds(server().pid());
    };
    const int fds_before = keep_coming_until(at_rest + 2 * 16);
    ASSERT_EQ(fds_before, at_rest + 2 * 16);
    auto leaving = std::make_unique<RawConnection>(server().port(), 1);
    ASSERT_TRUE(leaving->send(upload));
    EXPECT_EQ(keep_coming_until(fds_before + 2), fds_before + 2) << "its connection and its body's file";
    if (reset) {
      linger now{1, 0};
      ::setsockopt(leaving->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    leaving.reset();
    EXPECT_EQ(keep_coming_until(fds_before), fds_before);
    const long cpu_before = qmtest::cpu_ms(server().pid());
    keep_coming(1000ms);
    EXPECT_LT(qmtest::cpu_ms(server().pid()) - cpu_before, 150) << "ms of processor time in a second";
  }
  EXPECT_EQ(health(), 200);
}

TEST(ChunkScan, FollowsChunkedFraming) {
  struct Case {
    std::string name, body;
    bool done;
    uint64_t announced;
  } cases[] = {
      {"two chunks and the end", "4\r\nabcd\r\n2;x=y\r\nef\r\n0\r\n\r\n", true, 6},
      {"cut in a chunk", "a\r\nabc", false, 10},
      {"cut before the last blank line", "1\r\na\r\n0\r\n", false, 1},
      {"size beyond any body", "ffffffffffffffffffff\r\n", false, uint64_t{1} << 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::ChunkScan whole, bytewise;
    whole.feed(c.body);
    for (char ch : c.body) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(whole.done(), c.done);
    EXPECT_EQ(bytewise.done(), c.done);
    EXPECT_EQ(whole.announced(), bytewise.announced());
    if (c.announced < (uint64_t{1} << 60)) EXPECT_EQ(whole.announced(), c.announced);
    else EXPECT_GE(whole.announced(), uint64_t{1} << 56);
  }
}

// The framing reads a chunked body exactly as the HTTP library that takes it after: each body here is either read
// by both as the same data, or refused by the framing (whatever the library would make of it: " 5", "+5" and
// "0x5" are 5 to the library's strtoul(), "-5" is a size near 2^64, a chunk not followed by CRLF ends its body
// early, a trailer is refused). The library's reading is its own: a plain server of it answers what it read.
TEST(ChunkScan, ReadsChunkedBodiesAsTheLibraryDoesOrRefusesThem) {
  httplib::Server library;
  library.set_read_timeout(1, 0);
  library.Post("/",
               [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  const int port = library.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listening([&] { library.listen_after_bind(); });
  while (!library.is_running()) std::this_thread::sleep_for(5ms);

  struct Case {
    std::string body;
    bool refused;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", false},
      {"05\r\nhello\r\n0\r\n\r\n", false},
      {"000A\r\nhelloworld\r\n0\r\n\r\n", false},
      {"5;name=value\r\nhello\r\n0\r\n\r\n", false},
      {"5 ; name\r\nhello\r\n0\r\n\r\n", false},
      {"5\t\r\nhello\r\n0\r\n\r\n", false},
      {"5\nhello\r\n5;x\nworld\r\n00;end\r\n\r\n", false},
      {"\r\n", true},
      {" 5\r\nhello\r\n0\r\n\r\n", true},
      {"\t5\r\nhello\r\n0\r\n\r\n", true},
      {"+5\r\nhello\r\n0\r\n\r\n", true},
      {"-5\r\nhello\r\n0\r\n\r\n", true},
      {"0x5\r\nhello\r\n0\r\n\r\n", true},
      {"0X5\r\nhello\r\n0\r\n\r\n", true},
      {"x5\r\nhello\r\n0\r\n\r\n", true},
      {"5z\r\nhello\r\n0\r\n\r\n", true},
      {"5\rz\nhello\r\n0\r\n\r\n", true},
      {"5\r\nhello\n5\r\nworld\r\n0\r\n\r\n", true},
      {"5\r\nhelloXX\r\n5\r\nworld\r\n0\r\n\r\n", true},
      {"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", true},
      {"5\r\nhello\r\n0\r\n\n", true},
      // Refused by every route's limit rather than by the framing: a size the library cannot hold either.
      {"fffffffffffffffff\r\nhello\r\n0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    qm::ChunkScan whole, bytewise;
    whole.feed(c.body);
    for (char ch : c.body) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(whole.malformed(), bytewise.malformed());
    EXPECT_EQ(whole.done(), bytewise.done());
    const bool refused = whole.malformed() || whole.announced() > qm::kMaxUploadBytes;
    EXPECT_EQ(refused, c.refused);
    if (refused) continue;
    EXPECT_TRUE(whole.done());
    RawConnection conn(port, 2);
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    RawReply read = conn.read_reply();
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body.size(), whole.announced());
  }
  library.stop();
  listening.join();
}

// A chunked body whose framing the library would read otherwise is refused where it goes wrong, without waiting for
// (or reading) the data it announces: at its first size line, or at a later one once a worker reads the body.
TEST_F(ConnectionBounds, ChunkSizeLinesTheLibraryReadsOtherwiseAreRefusedAtOnce) {
  const std::string chunked =
      head("POST", "/channels", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
  const std::string gathered_and_more = "50000\r\n" + std::string(0x50000, ' ') + "\r\n";
  for (const std::string& first : {std::string(), gathered_and_more}) {
    for (const std::string line : {"0x100000", " 100000", "+100000", "-1"}) {
      SCOPED_TRACE((first.empty() ? "first line " : "after 320 KiB ") + line);
      long rss_before = qmtest::rss_kib(server().pid());
      RawConnection conn(server().port(), 4);
      ASSERT_TRUE(conn.send(chunked + first + line + "\r\n"));
      RawReply reply = conn.read_reply();
      EXPECT_EQ(reply.status, 400) << reply.headers << reply.body;
      EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos);
      EXPECT_EQ(json::parse(reply.body, nullptr, false).value("detail", ""),
                "Request body refused: malformed chunked framing");
      EXPECT_LT(qmtest::rss_kib(server().pid()) - rss_before, 16 * 1024);
    }
  }
  EXPECT_EQ(health(), 200);
}

}  // namespace
