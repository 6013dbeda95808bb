// Message framing on the wire, spoken over a raw socket so that the requests carry exactly the headers written
// here: a request with neither Content-Length nor Transfer-Encoding has an empty body and is answered at once,
// and the connection stays usable for the next request.
#include "raw_connection.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;

std::string request(const std::string& method, const std::string& path, const std::string& extra_headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n" + extra_headers + "\r\n";
}

std::string with_body(const std::string& method, const std::string& path, const std::string& body) {
  return request(method, path,
                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

const std::string kCancelBody = R"({"model_name": "whisper-base"})";

class HttpFraming : public qmtest::ServerTest {};

TEST_F(HttpFraming, RequestWithoutLengthHasAnEmptyBodyAndKeepsTheConnection) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"POST", "/tasks/clear", 200},
      {"POST", "/models/whisper-base/unload", 400},  // routed: a route without a body says the model is not loaded
      {"POST", "/watchdog/disable", 200},
      {"POST", "/models/download", 422},  // a JSON route misses its body
      {"PUT", "/settings/captures", 422},
      {"DELETE", "/models/whisper-base", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(request(c.method, c.path)));
    RawReply first = conn.read_reply();
    ASSERT_EQ(first.status, c.status) << "answer: " << first.headers << first.body;
    EXPECT_TRUE(json::parse(first.body, nullptr, false).is_object()) << first.body;

    // The same connection carries the next request, with a body this time.
    ASSERT_TRUE(conn.send(with_body("POST", "/models/download/cancel", kCancelBody)));
    RawReply second = conn.read_reply();
    ASSERT_EQ(second.status, 200) << second.headers << second.body;
    EXPECT_EQ(json::parse(second.body, nullptr, false).value("message", ""), "No download to cancel");
  }
}

// A client may send several requests and then end its side (shutdown(SHUT_WR)) while it reads: every request it sent
// is answered, in order, and then the server ends the connection.
TEST_F(HttpFraming, RequestsSentBeforeTheClientEndsItsSideAreAllAnswered) {
  const std::string profile = R"({"name": "Sent before the end", "language": "en"})";
  struct Case {
    std::string what;
    std::vector<std::string> requests;
    std::vector<int> statuses;
  } cases[] = {
      {"two reads", {request("GET", "/health"), request("GET", "/profiles")}, {200, 200}},
      {"a write, then a read", {with_body("POST", "/profiles", profile), request("GET", "/health")}, {200, 200}},
      {"a refused body, then a read",
       {with_body("POST", "/profiles", "{"), request("GET", "/health"), request("GET", "/health")},
       {422, 200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.connected());
    std::string all;
    for (const auto& r : c.requests) all += r;
    ASSERT_TRUE(conn.send(all));
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      RawReply reply = conn.read_reply();
      while (reply.status >= 100 && reply.status < 200) reply = conn.read_reply();
      EXPECT_EQ(reply.status, c.statuses[i]) << "request " << i << ": " << reply.headers << reply.body;
    }
    EXPECT_TRUE(conn.ended_by_server());
  }
}

TEST_F(HttpFraming, ChunkedAndZeroLengthBodiesAreStillRead) {
  RawConnection conn(server().port());
  ASSERT_TRUE(conn.connected());
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", kCancelBody.size());
  ASSERT_TRUE(conn.send(request("POST", "/models/download/cancel",
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                        size_line + kCancelBody + "\r\n0\r\n\r\n"));
  RawReply chunked = conn.read_reply();
  EXPECT_EQ(chunked.status, 200) << chunked.headers << chunked.body;
  EXPECT_EQ(json::parse(chunked.body, nullptr, false).value("model_name", ""), "whisper-base");

  ASSERT_TRUE(conn.send(request("POST", "/models/download", "Content-Length: 0\r\n")));
  EXPECT_EQ(conn.read_reply().status, 422);
}

TEST_F(HttpFraming, ShutdownWithoutBodyStopsTheServerAtOnce) {
  {
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(request("POST", "/shutdown")));
    RawReply reply = conn.read_reply();
    ASSERT_EQ(reply.status, 200) << reply.headers << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("message", ""), "Shutting down");
  }
  EXPECT_TRUE(server().wait_exit(std::chrono::seconds(20))) << server().errors();
  EXPECT_EQ(server().exit_code(), 0);
}

}  // namespace
