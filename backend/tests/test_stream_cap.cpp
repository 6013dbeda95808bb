// Event streams hold a worker each for as long as they are open. However many are asked for, ordinary requests
// must still find a worker: streams beyond the cap are turned away with 503 and a time to come back.
#include <memory>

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
      EXPECT_NE(reply.headers.find("Retry-After: "), std::string::npos) << reply.headers;
      EXPECT_NE(reply.body.find("Too many open event streams"), std::string::npos) << reply.body;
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

}  // namespace
}  // namespace qmtest
