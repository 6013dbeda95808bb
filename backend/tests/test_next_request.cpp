// Where the next request on a connection begins is decided by the reception's framing alone: whatever the route,
// the content type, the answer, or how much of the body the handler (or the HTTP library) read, what follows the
// body as framed is the next request, and nothing inside a body is ever run as one. What a handler leaves unread is
// skipped; when its end is not known, the connection ends and the answer says so.
#include <functional>
#include <thread>

#include "raw_connection.h"
#include "test_server.h"
#include "wire_only_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;
using namespace std::chrono_literals;

std::string chunked(const std::string& body) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return body.empty() ? "0\r\n\r\n" : size + body + "\r\n0\r\n\r\n";
}

// A body that holds whole requests of its own: a read and a write.
std::string body_of_requests(const std::string& marker) {
  const std::string profile = R"({"name": "Smuggled", "language": "en"})";
  return "GET /health?" + marker + "=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
         "POST /profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(profile.size()) + "\r\n\r\n" + profile;
}

class NextRequest : public qmtest::ServerTest {};

// A form to a route that reads no form is refused from its head (415), and its body, requests and all, is never
// read: the connection ends, or carries the client's own next request.
TEST_F(NextRequest, AFormToARouteThatTakesNoneIsNeverReadAsRequests) {
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"PUT", "/settings/captures"}, {"POST", "/profiles"}, {"POST", "/stories"}, {"POST", "/generate"}};
  struct Framing {
    const char* name;
    std::string type;
    bool chunked;
  } framings[] = {
      {"a form without a boundary", "multipart/form-data", false},
      {"a form with a boundary", "multipart/form-data; boundary=b", false},
      {"a chunked form without a boundary", "multipart/form-data", true},
  };
  const std::string body = body_of_requests("smuggled");
  for (const auto& r : routes) {
    for (const auto& f : framings) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + ", " + f.name);
      RawConnection conn(server().port());
      ASSERT_TRUE(conn.send(std::string(r.method) + " " + r.path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + f.type + "\r\n" +
                            (f.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body)
                                       : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)));
      RawReply reply = conn.read_reply();
      EXPECT_EQ(reply.status, 415) << reply.headers << reply.body;
      EXPECT_EQ(json::parse(reply.body, nullptr, false).value("detail", ""), "Content type must be application/json");
      // The next request on the connection is the client's own, or there is none; never one from the body.
      if (conn.send("GET /profiles HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        RawReply next = conn.read_reply();
        if (next.status != 0) {
          EXPECT_EQ(next.status, 200);
          EXPECT_TRUE(json::parse(next.body, nullptr, false).is_array()) << next.body;
        }
      }
    }
  }
  // The writes the bodies held never ran, nor the reads.
  EXPECT_EQ(get("/profiles").json_body(), json::array());
  EXPECT_EQ(server().output().find("smuggled=1"), std::string::npos);
  // A route that takes uploads still reads forms.
  EXPECT_EQ(post("/profiles", {{"name", "Anna"}, {"language", "en"}}).status, 200);
}

// A server of the wire layer alone, in this process, with routes that read none, part or all of a body, and one
// whose form the library refuses before reading it (a form without a boundary). Every answer names its route, so
// a request taken from a body would show as an answer nobody asked for.
class WireOnly : public qmtest::WireOnlyTest {
 protected:
  void SetUp() override {
    for (const char* path : {"/reads-nothing", "/limited"})
      http_.Post(path, [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
        res.set_content("reads-nothing", "text/plain");
      });
    http_.Post("/reads-a-piece", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      size_t got = 0;
      qm::read_request_body([&](const char*, size_t n) {
        got += n;
        return false;  // enough
      });
      res.set_content("reads-a-piece " + std::to_string(got > 0), "text/plain");
    });
    http_.Post("/reads-all", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      size_t got = 0;
      const bool whole = qm::read_request_body([&](const char*, size_t n) {
        got += n;
        return true;
      });
      res.set_content("reads-all " + std::to_string(whole) + " " + std::to_string(got), "text/plain");
    });
    http_.Post(
        "/library-form", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
          const bool ok =
              read([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
          res.status = ok ? 200 : 400;
          res.set_content("library-form", "text/plain");
        });
    http_.Post("/library-json", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("library-json " + std::to_string(req.body.size()), "text/plain");
    });
    http_.Get("/next", [](const httplib::Request&, httplib::Response& res) { res.set_content("next", "text/plain"); });
    // A body over this is handed to its handler before it is all here (as a body over its route's limit is).
    http_.set_body_limit(
        [](const httplib::Request& req) { return req.path == "/limited" ? size_t{1024} : size_t{64} << 20; });
    start();
  }
};

TEST_F(WireOnly, WhatAHandlerLeavesOfABodyIsSkipped) {
  const std::string small = body_of_requests("in-a-body");
  // Larger than the reception holds in memory: the body goes to a file as it arrives.
  const std::string large = small + std::string(300 << 10, ' ') + small;
  const std::string form = "multipart/form-data";  // without a boundary: the library reads none of it
  struct Route {
    const char* path;
    std::string type;
    int status;
    std::function<std::string(size_t)> answer;  // given the body's size
  } routes[] = {
      {"/reads-nothing", "application/octet-stream", 200, [](size_t) { return "reads-nothing"; }},
      {"/reads-a-piece", "application/octet-stream", 200,
       [](size_t size) { return "reads-a-piece " + std::to_string(size > 0); }},
      {"/reads-all", "application/octet-stream", 200,
       [](size_t size) { return "reads-all 1 " + std::to_string(size); }},
      {"/library-form", form, 400, [](size_t) { return "library-form"; }},
      {"/library-json", form, 400, [](size_t) { return ""; }},
      {"/library-json", "application/json", 200, [](size_t size) { return "library-json " + std::to_string(size); }},
  };
  struct Body {
    const char* name;
    std::string framing, bytes;
    size_t size;
  } bodies[] = {
      {"length", "Content-Length: " + std::to_string(small.size()) + "\r\n", small, small.size()},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked(small), small.size()},
      {"length, in a file", "Content-Length: " + std::to_string(large.size()) + "\r\n", large, large.size()},
      {"chunked, in a file", "Transfer-Encoding: chunked\r\n", chunked(large), large.size()},
      {"empty", "Content-Length: 0\r\n", "", 0},
  };
  for (const auto& r : routes) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(r.path) + " (" + r.type + "), " + b.name);
      RawConnection conn(port_);
      // The next request is sent with the first, as a client that pipelines does.
      ASSERT_TRUE(conn.send(std::string("POST ") + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + r.type +
                            "\r\n" + b.framing + "\r\n" + b.bytes + "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      RawReply first = conn.read_reply();
      EXPECT_EQ(first.status, r.status) << first.headers;
      EXPECT_EQ(first.body, r.answer(b.size)) << first.headers;
      RawReply next = conn.read_reply();
      EXPECT_EQ(next.status, 200) << next.headers;
      EXPECT_EQ(next.body, "next");
      // Nothing else: the body's own requests were never run.
      ASSERT_TRUE(conn.send("GET /next?last HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(conn.read_reply().body, "next");
      EXPECT_TRUE(conn.ended_by_server());
    }
  }
}

// A handler done with a request whose body is not all here (the rest still on its way) leaves nothing to tell
// where the next request begins: the connection ends with the answer, which says so, and the rest is never read.
TEST_F(WireOnly, ARequestWhoseEndIsNotKnownEndsTheConnection) {
  const std::string body = body_of_requests("in-a-body") + std::string(4096, ' ');
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send("POST /limited HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size() + 100) + "\r\n\r\n" + body));
  RawReply reply = conn.read_reply();
  EXPECT_EQ(reply.body, "reads-nothing");
  EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
  EXPECT_EQ(reply.headers.find("Keep-Alive"), std::string::npos) << reply.headers;
  // The rest of the body, and a next request, find the connection closing: no answer to either.
  conn.send(std::string(100, ' ') + "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(conn.read_reply().status, 0);
  // The server goes on.
  RawConnection other(port_);
  ASSERT_TRUE(other.send("GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(other.read_reply().body, "next");
}

}  // namespace
