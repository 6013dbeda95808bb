// HTTP/1.0 is served as HTTP/1.0, and a request's head is read as RFC 9112 asks at its edges: no interim answer
// goes to an HTTP/1.0 client (it would read one as its answer), an event stream to one runs to the end of the
// connection instead of being chunked, an HTTP/1.0 client that closes while its request is served is seen as gone
// as an HTTP/1.1 one is, one empty line before a request line is ignored, and an HTTP/1.1 request without a Host is
// refused. Spoken over raw sockets, so that the requests carry exactly the bytes written here.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "raw_connection.h"
#include "test_server.h"
#include "wire_only_server.h"
#include "wire_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;
using namespace std::chrono_literals;

class HttpVersions : public qmtest::ServerTest {
 protected:
  static std::string get_health(const std::string& version, const std::string& extra = "") {
    return "GET /health " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }
  static std::string post_profile(const std::string& version, const std::string& name, const std::string& extra = "") {
    const std::string body = json{{"name", name}, {"language", "en"}}.dump();
    return "POST /profiles " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Whether anything arrives on `conn` within `wait`.
  static bool anything_arrives(RawConnection& conn, std::chrono::milliseconds wait) {
    pollfd p{conn.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
};

TEST_F(HttpVersions, EachHeadIsAnsweredAsItsVersionAndItsEdgesAsk) {
  struct Case {
    const char* name;
    std::string sent;
    bool end_sending;           // the client ends its side once it has sent
    std::vector<int> statuses;  // the answers, in order
    bool goes_on;               // the connection takes a next request after them (else the server ends it)
  };
  const std::vector<Case> cases = {
      {"an empty line before the request line", "\r\n" + get_health("HTTP/1.1"), false, {200}, true},
      {"an empty line after a body, before the next request",
       post_profile("HTTP/1.1", "After a body") + "\r\n" + get_health("HTTP/1.1"), false, {200, 200}, true},
      {"an empty line after the last request, then the client's end", get_health("HTTP/1.1") + "\r\n", true, {200},
       false},
      {"two empty lines before the request line", "\r\n\r\n" + get_health("HTTP/1.1"), false, {400}, false},
      {"HTTP/1.1 without a Host", "GET /health HTTP/1.1\r\n\r\n", false, {400}, false},
      {"HTTP/1.1 without a Host after a request",
       get_health("HTTP/1.1") + "POST /profiles HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       false, {200, 400}, false},
      {"HTTP/1.0 without a Host", "GET /health HTTP/1.0\r\n\r\n", false, {200}, false},
      {"an empty line before an HTTP/1.0 request", "\r\nGET /health HTTP/1.0\r\n\r\n", false, {200}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send(c.sent));
    if (c.end_sending) ::shutdown(conn.fd(), SHUT_WR);
    for (int status : c.statuses) {
      RawReply reply = conn.read_reply();
      EXPECT_EQ(reply.status, status) << reply.headers << reply.body;
      if (status >= 400) {
        EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
      }
    }
    if (c.goes_on) {
      ASSERT_TRUE(conn.send(get_health("HTTP/1.1", "Connection: close\r\n")));
      EXPECT_EQ(conn.read_reply().status, 200);
    }
    EXPECT_TRUE(conn.ended_by_server()) << "a further answer, or the connection kept";
  }
  // Nothing read in a refused head ran.
  EXPECT_EQ(get("/profiles").json_body().size(), 1u);
  // The access log names each request's own version.
  const std::string log = server().output();
  EXPECT_NE(log.find("\"GET /health HTTP/1.0\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /health HTTP/1.1\" 200"), std::string::npos) << log;
}

// A client that asks to be told to go on before it sends its body: an HTTP/1.1 one is told, an HTTP/1.0 one never is
// (RFC 9110: the expectation is ignored) and its body is read as it comes.
TEST_F(HttpVersions, OnlyAnHttp11ClientIsToldToGoOn) {
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    const std::string request = post_profile(version, "Asked in " + version, "Expect: 100-continue\r\n");
    const size_t body_at = request.find("\r\n\r\n") + 4;
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send(request.substr(0, body_at)));
    if (version == "HTTP/1.1") {
      EXPECT_EQ(conn.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    } else {
      EXPECT_FALSE(anything_arrives(conn, 300ms)) << "an answer before the body came";
    }
    ASSERT_TRUE(conn.send(request.substr(body_at)));
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.headers << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("name", ""), "Asked in " + version) << reply.body;
  }
}

// An event stream's length is known only at its end: chunked to an HTTP/1.1 client, and to an HTTP/1.0 client, which
// reads no chunked coding, its events as they are, up to the end of the connection.
TEST_F(HttpVersions, AnEventStreamToHttp10RunsToTheEndOfTheConnection) {
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    streams.push_back(std::make_unique<RawConnection>(server().port()));
    ASSERT_TRUE(streams.back()->send("GET /events/changes " + version + "\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string head = streams.back()->read_until("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    const bool chunked = head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    EXPECT_EQ(chunked, version == "HTTP/1.1") << version << ": " << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << version << ": " << head;
    // The first event: in a chunk, or as it is.
    const std::string first = streams.back()->read_until("\n\n");
    EXPECT_EQ(first.rfind("data: {", 0) == 0, version == "HTTP/1.0") << first;
    if (version == "HTTP/1.0") {
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    }
  }
  // The server stops: the stream to HTTP/1.0 ends with the connection, with nothing after its events.
  ASSERT_EQ(post("/shutdown").status, 200);
  std::string rest;
  for (std::string piece; !(piece = streams[1]->read_until("\n\n")).empty();) rest += piece;
  EXPECT_EQ(rest.find("0\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(streams[1]->ended_by_server());
}

// A server of the wire layer alone, whose one route works (as a recognition does) until its client goes or the test
// ends the work, and answers only at the end: a client is seen gone while the work goes on, not once its answer is
// written.

class ClientGone : public qmtest::WireOnlyTest {
 protected:
  void SetUp() override {
    http_.Get("/long-work", [this](const httplib::Request&, httplib::Response& res) {
      auto gone = std::make_shared<std::atomic<bool>>(false);
      qm::watch_client_gone([this, gone] {
        *gone = true;
        std::lock_guard lock(mutex_);
        ++gone_count_;
        seen_.notify_all();
      });
      {
        std::unique_lock lock(mutex_);
        seen_.wait_for(lock, 10s, [&] { return gone->load() || work_done_; });
      }
      res.set_content(*gone ? "gone" : "stayed", "text/plain");
    });
    start();
  }

  void end_work(bool done) {
    std::lock_guard lock(mutex_);
    work_done_ = done;
    seen_.notify_all();
  }
  // Whether the route has seen `count` clients go, waiting up to `wait` for it.
  bool seen_gone(int count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, wait, [&] { return gone_count_ >= count; });
  }

  std::mutex mutex_;
  std::condition_variable seen_;
  int gone_count_ = 0;
  bool work_done_ = false;
};

// A client that closes its socket while its request is served is gone, whatever its version; one that only ends its
// side once its request is sent still gets its answer, and an HTTP/1.0 one nothing it would misread ahead of it.
TEST_F(ClientGone, AClientThatClosesIsSeenGoneWhateverItsVersion) {
  int closed = 0;
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    for (const bool closes : {true, false}) {
      SCOPED_TRACE(version + (closes ? ", closes its socket" : ", ends its side"));
      end_work(false);  // the work of the request before is over, its answer read
      auto conn = std::make_unique<RawConnection>(port_);
      ASSERT_TRUE(conn->send("GET /long-work " + version + "\r\nHost: 127.0.0.1\r\n\r\n"));
      std::this_thread::sleep_for(50ms);  // its request is being served
      if (closes) {
        conn.reset();
        EXPECT_TRUE(seen_gone(++closed, 5s)) << "a client that closed its socket is not seen gone";
        continue;
      }
      ::shutdown(conn->fd(), SHUT_WR);
      std::this_thread::sleep_for(200ms);  // time to be taken for gone, were it to be
      end_work(true);
      RawReply reply = conn->read_reply();
      if (version == "HTTP/1.1")
        while (reply.status == 100) reply = conn->read_reply();
      EXPECT_EQ(reply.status, 200) << reply.headers;
      EXPECT_EQ(reply.body, "stayed");
      EXPECT_TRUE(conn->ended_by_server());
    }
  }
  EXPECT_FALSE(seen_gone(closed + 1, 0ms)) << "a client that only ended its side was taken for gone";
}

}  // namespace
