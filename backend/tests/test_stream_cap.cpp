// Event streams hold a worker each for as long as they are open. However many are asked for, ordinary requests
// must still find a worker: streams beyond the cap are turned away with 503 and a time to come back.
#include <dirent.h>

#include <fstream>
#include <memory>
#include <regex>

#include "http_edge.h"
#include "raw_connection.h"
#include "test_server.h"

namespace qmtest {
namespace {

// Short heartbeats, so that a stream whose reader went away notices it soon.
class StreamCap : public ServerTest {
 protected:
  void SetUp() override {
    ServerProcess::Options opts{data_dir()};
    opts.env = {{"QUILLMAR_SSE_HEARTBEAT_MS", "200"}};
    server_ = std::make_unique<ServerProcess>(opts);
  }
};

TEST_F(StreamCap, ManyOpenStreamsNeverStarveOrdinaryRequests) {
  const std::string ask = "GET /events/speak HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  int open = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto conn = std::make_unique<RawConnection>(server().port());
    ASSERT_TRUE(conn->connected());
    ASSERT_TRUE(conn->send(ask));
    streams.push_back(std::move(conn));
  }
  for (auto& conn : streams) {
    // An open stream sends its headers and a first comment at once; a refusal is a whole answer.
    RawReply reply = conn->read_reply();
    if (reply.status == 503) {
      ++refused;
      // Worded and timed as every refusal of a request that would wait.
      EXPECT_NE(reply.headers.find(std::string("Retry-After: ") + qm::kHeldWorkersRetryAfterSeconds + "\r\n"),
                std::string::npos)
          << reply.headers;
      EXPECT_EQ(json::parse(reply.body).value("detail", ""), qm::held_workers_busy_text()) << reply.body;
      EXPECT_TRUE(conn->ended_by_server());
    } else {
      EXPECT_EQ(reply.status, 200) << reply.headers;
      ++open;
    }
  }
  EXPECT_GT(open, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(open + refused, 200);

  // With every stream place taken, the health check and other requests are answered at once.
  auto c = server().client(5s);
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/health");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::printf("GET /health with %d streams open: %lld ms\n", open, static_cast<long long>(ms));
    // Far above the few milliseconds it takes; a starved server would not answer before a stream ends.
    EXPECT_LT(ms, 2000);
  }
  EXPECT_EQ(get("/profiles").status, 200);

  // A closed stream gives its place back.
  streams.clear();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    RawConnection again(server().port());
    ASSERT_TRUE(again.send(ask));
    status = again.read_reply().status;
    if (status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
}

// Streams with the default heartbeat (15 s): between events a stream sleeps, and only its source, its heartbeat, the
// server's stop or its reader's leaving wakes it.
class QuietStreams : public ServerTest {
 protected:
  static constexpr const char* kAsk =
      "GET /events/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";

  // A stream that has sent its headers and first message; null when it was refused.
  std::unique_ptr<RawConnection> open_stream() {
    auto conn = std::make_unique<RawConnection>(server().port());
    if (!conn->connected() || !conn->send(kAsk)) return nullptr;
    return conn->read_reply().status == 200 ? std::move(conn) : nullptr;
  }
  // Streams until every place is taken (64 at most).
  std::vector<std::unique_ptr<RawConnection>> open_streams_until_refused() {
    std::vector<std::unique_ptr<RawConnection>> streams;
    while (streams.size() < 64) {
      auto s = open_stream();
      if (!s) break;
      streams.push_back(std::move(s));
    }
    return streams;
  }
  // A stream, trying again for a while when every place is taken.
  std::unique_ptr<RawConnection> open_stream_within(std::chrono::seconds limit) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto conn = open_stream();
      if (conn || std::chrono::steady_clock::now() >= give_up) return conn;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Voluntary context switches of every thread of the server so far: each is a thread going to sleep after a wake.
  long long server_switches() {
    long long n = 0;
    std::string dir = "/proc/" + std::to_string(server().pid()) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    static const std::regex line(R"(^voluntary_ctxt_switches:\s+(\d+)$)");
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream status(dir + "/" + e->d_name + "/status");
      std::smatch m;
      for (std::string l; std::getline(status, l);)
        if (std::regex_match(l, m, line)) n += std::stoll(m[1]);
    }
    ::closedir(d);
    return n;
  }
};

TEST_F(QuietStreams, OpenStreamsSleepBetweenEvents) {
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(open_stream());
    ASSERT_TRUE(streams.back());
  }
  std::this_thread::sleep_for(500ms);
  long long before = server_switches();
  std::this_thread::sleep_for(3s);
  long long woken = server_switches() - before;
  std::printf("server wake-ups in 3 s with 4 event streams open: %lld\n", woken);
  // Streams that looked for news four times a second would wake at least 48 times here; asleep, only a stray
  // wake-up of the system's may remain.
  EXPECT_LT(woken, 12);
}

// Every place filled, the readers gone, and again: the new streams get the descriptors of the old ones, whose
// leaving must neither keep their places nor end the streams that took those descriptors over.
TEST_F(QuietStreams, AReaderThatLeavesGivesItsPlaceBackAtOnce) {
  std::vector<std::unique_ptr<RawConnection>> streams = open_streams_until_refused();
  const size_t places = streams.size();
  ASSERT_GT(places, 0u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_FALSE(open_stream()) << "every place is taken";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(open_stream()) << "a stream ended without its reader leaving";
    // Closed by their readers: no heartbeat is due for 15 s, so only noticing the close frees the places.
    streams.clear();
    while (streams.size() < places) {
      auto s = open_stream_within(5s);
      if (!s) break;
      streams.push_back(std::move(s));
    }
    ASSERT_EQ(streams.size(), places) << "the places of closed streams are still taken after 5 s";
  }
}

// A reader that ends its side of the connection once it has asked is still reading: its stream goes on and brings
// the next change. (One that closes its socket still gives its place back at once: above.)
TEST_F(QuietStreams, AReaderThatEndsItsSideKeepsItsStream) {
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->read_until("\n\n").empty()) << "no first message";
  ASSERT_EQ(::shutdown(stream->fd(), SHUT_WR), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(post("/profiles", {{"name", "Half"}, {"language", "en"}}).status, 200);
  EXPECT_FALSE(stream->read_until("profiles").empty()) << "the stream ended when its reader ended its side";
}

// A stream that ends by itself leaves its connection to the next requests, and a stream on a connection that served
// others before still ends when its reader leaves.
TEST_F(QuietStreams, AConnectionGoesOnAfterItsStreamEnded) {
  auto conn = std::make_unique<RawConnection>(server().port());
  ASSERT_TRUE(conn->connected());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_TRUE(conn->send("GET /generate/missing/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string answer = conn->read_until("\r\n0\r\n\r\n");  // a stream is a chunked answer
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("not_found"), std::string::npos) << answer;
    std::this_thread::sleep_for(200ms);  // the connection waits in the reception before its next request comes
    ASSERT_TRUE(conn->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(conn->read_reply().status, 200);
  }

  ASSERT_TRUE(conn->send(kAsk));
  ASSERT_EQ(conn->read_reply().status, 200);
  auto others = open_streams_until_refused();
  conn.reset();
  EXPECT_TRUE(open_stream_within(5s)) << "the place of the closed stream is still taken after 5 s";
}

TEST_F(QuietStreams, StoppingTheServerEndsOpenStreamsAtOnce) {
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  auto start = std::chrono::steady_clock::now();
  ::kill(server().pid(), SIGTERM);
  ASSERT_TRUE(server().wait_exit(5s)) << "a sleeping stream held the server up";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("stopped with an event stream open in %lld ms\n", static_cast<long long>(ms));
  EXPECT_EQ(server().exit_code(), 0);
}

}  // namespace
}  // namespace qmtest
