// Who may ask: a web page in the user's browser (it sends an Origin, and may send text/plain bodies without asking
// first), a DNS-rebinding page (it names its own Host), and requests framed so that two readers would disagree on
// where the body ends. Each is refused from its headers alone, before any body is read or anything changes.

#include "raw_connection.h"
#include "process_memory.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;
using qmtest::rss_kib;
using namespace std::chrono_literals;

std::string head(const std::string& method, const std::string& path, const std::string& host,
                 const std::string& extra) {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

const std::string kProfile = R"({"name": "Edge", "language": "en"})";

class HttpEdge : public qmtest::ServerTest {
 protected:
  std::string host() { return "127.0.0.1:" + std::to_string(server().port()); }

  RawReply send(const std::string& bytes, bool* ended = nullptr) {
    RawConnection conn(server().port());
    EXPECT_TRUE(conn.connected());
    EXPECT_TRUE(conn.send(bytes));
    RawReply reply = conn.read_reply();
    if (ended) *ended = conn.ended_by_server();
    return reply;
  }

  std::string post(const std::string& path, const std::string& type, const std::string& body,
                   const std::string& extra = "") {
    std::string headers = extra + "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty()) headers += "Content-Type: " + type + "\r\n";
    return head("POST", path, host(), headers) + body;
  }
};

TEST_F(HttpEdge, ForeignOriginsAreRefusedAndNothingChanges) {
  const std::string evil = "Origin: https://evil.example\r\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"text/plain profile", post("/profiles", "text/plain", kProfile, evil)},
      {"JSON profile", post("/profiles", "application/json", kProfile, evil)},
      {"shutdown", post("/shutdown", "", "", evil)},
      {"models folder move", post("/models/migrate", "text/plain", R"({"destination": "/tmp/x"})", evil)},
      {"read", head("GET", "/profiles", host(), evil)},
      {"preflight", head("OPTIONS", "/profiles", host(), evil + "Access-Control-Request-Method: POST\r\n")},
      {"sandboxed frame", post("/profiles", "text/plain", kProfile, "Origin: null\r\n")},
      {"look-alike host", post("/profiles", "application/json", kProfile, "Origin: http://localhost.evil.example\r\n")},
      {"other scheme", post("/profiles", "application/json", kProfile, "Origin: https://localhost:5173\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = send(c.request);
    EXPECT_EQ(reply.status, 403) << reply.headers << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("detail", ""), "Origin not allowed");
    EXPECT_EQ(reply.headers.find("Access-Control-Allow-Origin"), std::string::npos) << reply.headers;
  }
  EXPECT_TRUE(server().running());
  EXPECT_EQ(get("/profiles").json_body(), json::array());
}

TEST_F(HttpEdge, TheAppsOriginsAndClientsWithoutOriginKeepWorking) {
  for (std::string origin : {"quillmar://localhost", "http://localhost:5173", "http://127.0.0.1:4173"}) {
    SCOPED_TRACE(origin);
    RawReply preflight = send(head("OPTIONS", "/profiles", host(),
                                   "Origin: " + origin + "\r\nAccess-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(preflight.status, 200);
    RawReply read = send(head("GET", "/health", host(), "Origin: " + origin + "\r\n"));
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.headers.find("Access-Control-Allow-Origin: " + origin), std::string::npos) << read.headers;
  }
  RawReply created = send(post("/profiles", "application/json; charset=utf-8", kProfile,
                               "Origin: quillmar://localhost\r\n"));
  EXPECT_EQ(created.status, 200) << created.body;
  // The shell and scripts send no Origin; a POST without a body needs no content type.
  EXPECT_EQ(send(post("/watchdog/disable", "", "")).status, 200);
  EXPECT_EQ(get("/profiles").json_body().size(), 1u);
}

TEST_F(HttpEdge, BodiesMustBeJsonOrUploads) {
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"text/plain", post("/profiles", "text/plain", kProfile), 415},
      {"no content type", post("/profiles", "", kProfile), 415},
      {"form", post("/profiles", "application/x-www-form-urlencoded", kProfile), 415},
      {"upload to a JSON route",
       post("/profiles", "multipart/form-data; boundary=b",
            "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nEdge\r\n--b--\r\n"),
       415},
      {"JSON", post("/profiles", "Application/JSON", kProfile), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = send(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.headers << reply.body;
    if (c.status == 415)
      EXPECT_EQ(json::parse(reply.body, nullptr, false).value("detail", ""), "Content type must be application/json");
  }
  EXPECT_EQ(get("/profiles").json_body().size(), 1u);
  // The interface's own page can read why.
  RawReply from_app = send(post("/profiles", "text/plain", kProfile, "Origin: quillmar://localhost\r\n"));
  EXPECT_EQ(from_app.status, 415);
  EXPECT_NE(from_app.headers.find("Access-Control-Allow-Origin: quillmar://localhost"), std::string::npos);
}

TEST_F(HttpEdge, ForeignHostNamesAreMisdirected) {
  std::string port = std::to_string(server().port());
  std::string other_port = std::to_string(server().port() == 65535 ? 1 : server().port() + 1);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example:" + port, 421},
      {"127.0.0.1.evil.example:" + port, 421},
      {"localhost:", 421},
      {"localhost:http", 421},
      {"127.0.0.1:" + other_port, 200},  // a local proxy in front of the server
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RawReply reply = send(head("GET", "/health", c.host, ""));
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  EXPECT_EQ(send(post("/profiles", "application/json", kProfile, "")).status, 200);
  RawReply rebinding = send(head("POST", "/profiles", "evil.example:" + port,
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(kProfile.size()) + "\r\n") +
                            kProfile);
  EXPECT_EQ(rebinding.status, 421);
  EXPECT_EQ(get("/profiles").json_body().size(), 1u);
}

TEST(HttpEdgeRemote, AServerOpenToTheNetworkAnswersAnyHostButNotForeignPages) {
  qmtest::TempDir data;
  qmtest::ServerProcess server({data.path(), {"--host", "0.0.0.0"}});
  std::string port = std::to_string(server.port());
  auto exchange = [&](const std::string& bytes) {
    RawConnection conn(server.port());
    EXPECT_TRUE(conn.send(bytes));
    return conn.read_reply();
  };
  EXPECT_EQ(exchange(head("GET", "/health", "quillmar-box.lan:" + port, "")).status, 200);
  EXPECT_EQ(exchange(head("GET", "/health", "192.168.1.20:" + port, "Origin: https://evil.example\r\n")).status, 403);
}

// A refused request's body is never read, so the connection must end with the answer: otherwise that body would be
// taken for the next request, one the page wrote itself and without any Origin.
TEST_F(HttpEdge, ARefusedBodyIsNeverTakenForANextRequest) {
  const std::string smuggled = "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"foreign origin", post("/profiles", "text/plain", smuggled, "Origin: https://evil.example\r\n"), 403},
      {"text/plain", post("/profiles", "text/plain", smuggled), 415},
      {"foreign host", head("POST", "/profiles", "evil.example", "Content-Type: text/plain\r\nContent-Length: " +
                                                                     std::to_string(smuggled.size()) + "\r\n") +
                           smuggled,
       421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ended = false;
    RawReply reply = send(c.request, &ended);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
    EXPECT_TRUE(ended);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server().running());
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(HttpEdge, AmbiguousBodyFramingIsRefused) {
  const std::string body = R"({"model_name": "whisper-base"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, headers, detail;
  } cases[] = {
      {"two equal lengths", json_type + length + length, "Duplicate Content-Length header"},
      {"two lengths", json_type + length + "Content-Length: 0\r\n", "Duplicate Content-Length header"},
      {"length and chunked", json_type + length + "Transfer-Encoding: chunked\r\n",
       "Content-Length and Transfer-Encoding must not be sent together"},
      {"chunked and length", json_type + "Transfer-Encoding: chunked\r\n" + length,
       "Content-Length and Transfer-Encoding must not be sent together"},
      {"list as length", json_type + "Content-Length: 31, 31\r\n", "Content-Length must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ended = false;
    RawReply reply = send(head("POST", "/models/download/cancel", host(), c.headers) + body, &ended);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("detail", ""), c.detail);
    EXPECT_TRUE(ended);
  }
  // One length alone is still fine.
  RawReply plain = send(head("POST", "/models/download/cancel", host(), json_type + length) + body);
  EXPECT_EQ(plain.status, 200) << plain.body;
}

// Framing this server does not read as every other reader would is answered at once from the head, and the
// connection ends with that answer: whatever follows is never taken for a body or for further requests.
TEST_F(HttpEdge, FramingEdgesAreAnsweredAtOnceAndEndTheConnection) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_body = "5\r\n{}   \r\n0\r\n\r\n" + smuggled;
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      // Asked to go on, a refused request gets its refusal instead: its body is never read.
      {"continue with a foreign origin",
       head("POST", "/profiles", host(),
            json_type + "Origin: https://evil.example\r\nExpect: 100-continue\r\n" +
                "Content-Length: " + std::to_string(kProfile.size()) + "\r\n"),
       403},
      {"unknown coding",
       head("POST", "/profiles", host(), json_type + "Transfer-Encoding: xchunked\r\n") + chunked_body, 501},
      {"coded, then chunked",
       head("POST", "/profiles", host(), json_type + "Transfer-Encoding: gzip, chunked\r\n") + chunked_body, 501},
      {"chunked, then identity",
       head("POST", "/profiles", host(), json_type + "Transfer-Encoding: chunked, identity\r\n") + chunked_body, 501},
      {"codings in two headers",
       head("POST", "/profiles", host(), json_type + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
           chunked_body,
       501},
      {"blank before the colon",
       head("POST", "/profiles", host(), json_type + "Transfer-Encoding : chunked\r\n") + chunked_body, 400},
      {"folded header",
       head("POST", "/profiles", host(), json_type + "X-Note: a\r\n Transfer-Encoding: chunked\r\n") + chunked_body,
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ended = false;
    auto start = std::chrono::steady_clock::now();
    RawReply reply = send(c.request, &ended);
    EXPECT_EQ(reply.status, c.status) << reply.headers << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
    EXPECT_TRUE(ended);
  }
  // The codings that are read stay accepted, in any case.
  RawReply chunked =
      send(head("POST", "/models/download/cancel", host(), json_type + "Transfer-Encoding: Chunked\r\n") +
           "1e\r\n{\"model_name\": \"whisper-base\"}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.body;
}

// An HTTP/1.0 client keeps its connection only if both sides say so; this server does not, and says it closes.
TEST_F(HttpEdge, HttpOneZeroConnectionsEndAfterTheirAnswer) {
  for (const std::string connection : {"", "Connection: keep-alive\r\n", "Connection: Keep-Alive\r\n"}) {
    SCOPED_TRACE(connection);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send("GET /health HTTP/1.0\r\nHost: " + host() + "\r\n" + connection + "\r\n" +
                          "GET /health HTTP/1.0\r\nHost: " + host() + "\r\n\r\n"));
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
    EXPECT_EQ(reply.headers.find("Keep-Alive"), std::string::npos) << reply.headers;
    EXPECT_TRUE(conn.ended_by_server());
  }
}

// A refusal comes from the headers: a body announced as huge is neither awaited nor buffered.
TEST_F(HttpEdge, RefusalsComeAtOnceWithoutReadingTheAnnouncedBody) {
  const std::string huge = "Content-Length: " + std::to_string(900ull << 20) + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"cross-origin text/plain",
       head("POST", "/profiles/import", host(), "Origin: https://evil.example\r\nContent-Type: text/plain\r\n" + huge),
       403},
      {"foreign host", head("POST", "/profiles/import", "evil.example", "Content-Type: application/json\r\n" + huge),
       421},
      {"text/plain", head("POST", "/profiles/import", host(), "Content-Type: text/plain\r\n" + huge), 415},
      // Inflated only after the limits counted it: a small gzip body can grow to gigabytes.
      {"compressed JSON",
       head("POST", "/mcp", host(), "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: 4096\r\n"),
       415},
      // No route takes JSON of more than a few megabytes; uploads are multipart.
      {"JSON over the limit", head("POST", "/profiles", host(), "Content-Type: application/json\r\n" + huge), 413},
      {"JSON-RPC over the limit", head("POST", "/mcp", host(), "Content-Type: application/json\r\n" + huge), 413},
      {"a length beyond any integer",
       head("PUT", "/settings/captures", host(), "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n"),
       413},
  };
  EXPECT_EQ(get("/health").status, 200);  // the first answer sets up what every later one reuses
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long before = rss_kib(server().pid());
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send(c.request + std::string(64 * 1024, 'x')));
    // Waiting for the body would outlast the connection's receive time-out and leave no answer.
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    long after = rss_kib(server().pid());
    EXPECT_LT(after - before, 8 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  }
}

}  // namespace
