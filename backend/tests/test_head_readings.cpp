// One reading of each request head. The reception reads the head as it arrives and the HTTP library reads it again
// for its routing; a head the two could read differently (where the library skips a line the reception took, reads
// a folded line apart, or URL-decodes a framing field) is refused before any body is read, and every other head is
// read alike: same route, same body framing, same headers, and the expectation answered once. Each case is run
// through both readers; the server cases then show what a client of such a head gets.

#include <poll.h>

#include <thread>

#include "body_framing.h"
#include "head_readings.h"
#include "process_memory.h"
#include "raw_connection.h"
#include "request_head.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;
using namespace std::chrono_literals;

std::string head(const std::string& method, const std::string& path, const std::string& headers) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

const std::string kJson = "Content-Type: application/json\r\n";

struct HeadCase {
  const char* name;
  std::string head;
  int refused;                // the reception's status, 0 when it reads the head
  bool library_reads_more;   // the library, reading the head as sent, takes a chunked body or answers "100 Continue"
};

const HeadCase kHeads[] = {
    // Lines the library reads otherwise.
    {"bare LF before a coding", head("PUT", "/settings/captures", kJson + "X: a\nTransfer-Encoding: chunked\r\n"), 400, true},
    {"folded coding", head("POST", "/channels", kJson + "Transfer-Encoding:\r\n chunked\r\n"), 400, false},
    {"folded line under another", head("POST", "/profiles", kJson + "X-Note: a\r\n Transfer-Encoding: chunked\r\n"), 400, false},
    {"bare CR inside a line", head("POST", "/profiles", kJson + "X: a\rTransfer-Encoding: chunked\r\n"), 400, false},
    {"bare LF ends the head", "POST /profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\n\r\n", 400, false},
    {"LF-only head", "GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", 400, false},
    {"empty request line after the one empty line ignored", "\r\n\r\nGET /health HTTP/1.1\r\n\r\n", 400, false},
    {"HTTP/1.1 without a Host", "GET /health HTTP/1.1\r\n\r\n", 400, false},
    {"control byte in a value", head("GET", "/health", std::string("X: a\x01z\r\n")), 400, false},
    {"NUL in a value", head("GET", "/health", std::string("X: a\0z\r\n", 8)), 400, false},
    {"blank before the colon", head("POST", "/profiles", kJson + "Transfer-Encoding : chunked\r\n"), 400, false},
    {"line without a colon", head("GET", "/health", "Just words\r\n"), 400, false},
    {"name that is not a token", head("GET", "/health", "X(y): 1\r\n"), 400, false},
    {"name the library sets", head("GET", "/health", "Remote_Addr: 10.0.0.1\r\n"), 400, false},
    // Framing fields the library would URL-decode.
    {"encoded expectation", head("POST", "/profiles", kJson + "Origin: https://evil.example\r\nContent-Length: 2\r\nExpect: 100-%63ontinue\r\n"), 400, true},
    {"encoded coding", head("POST", "/profiles", kJson + "Transfer-Encoding: %63hunked\r\n"), 400, true},
    {"encoded length", head("POST", "/profiles", kJson + "Content-Length: %35\r\n"), 400, false},
    {"encoded connection", head("GET", "/health", "Connection: %63lose\r\n"), 400, false},
    {"empty coding", head("POST", "/profiles", kJson + "Transfer-Encoding:\r\n"), 400, false},
    // Who may ask: the library decodes "%00" into a NUL that cuts the name short, and takes the first of two.
    {"encoded NUL in the Host", "GET /health HTTP/1.1\r\nHost: 127.0.0.1%00.evil\r\n\r\n", 400, false},
    {"encoded Host", "GET /health HTTP/1.1\r\nHost: 127.0.0.1%3a1\r\n\r\n", 400, false},
    {"two Hosts", head("GET", "/health", "Host: evil.example\r\n"), 400, false},
    {"two Hosts, the first empty", "GET /health HTTP/1.1\r\nHost:\r\nHost: evil.example\r\n\r\n", 400, false},
    // Framing fields given twice, or at odds.
    {"two expectations", head("POST", "/profiles", kJson + "Content-Length: 2\r\nExpect: 100-continue\r\nExpect: 100-continue\r\n"), 400, true},
    {"two lengths", head("POST", "/profiles", kJson + "Content-Length: 2\r\nContent-Length: 2\r\n"), 400, false},
    {"two connections", head("GET", "/health", "Connection: keep-alive\r\nConnection: close\r\n"), 400, false},
    {"length and coding", head("POST", "/profiles", kJson + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"), 400, true},
    {"signed length", head("POST", "/profiles", kJson + "Content-Length: +2\r\n"), 400, false},
    {"codings in two lines", head("POST", "/profiles", kJson + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501, false},
    {"unknown coding", head("POST", "/profiles", kJson + "Transfer-Encoding: xchunked\r\n"), 501, false},
    {"body on a GET", head("GET", "/health", "Content-Length: 40\r\n"), 400, false},
    {"chunked GET", head("GET", "/health", "Transfer-Encoding: chunked\r\n"), 400, false},
    {"chunked DELETE", head("DELETE", "/profiles/abc", kJson + "Transfer-Encoding: chunked\r\n"), 411, true},
    {"DELETE to the stream's end", head("DELETE", "/profiles/abc", kJson + "Transfer-Encoding: identity\r\n"), 411, false},
    // Expectations nobody here meets.
    {"unknown expectation", head("POST", "/profiles", kJson + "Content-Length: 2\r\nExpect: 200-ok\r\n"), 417, false},
    {"expectation list", head("POST", "/profiles", kJson + "Content-Length: 2\r\nExpect: 100-continue, foo\r\n"), 417, false},
    // Request lines.
    {"two blanks", "GET  /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
    {"unknown method", head("BREW", "/health", ""), 400, false},
    {"method the library does not route", head("TRACE", "/health", ""), 400, false},
    {"other version", "GET /health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
    {"tab in the target", "GET /he\talth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
    {"two queries", head("GET", "/health?a=1?b=2", ""), 400, false},
    {"long target", head("GET", "/" + std::string(9000, 'a'), ""), 414, false},
    {"long header line", head("GET", "/health", "X-Long: " + std::string(9000, 'a') + "\r\n"), 400, false},
    // Read alike by both.
    {"plain length", head("POST", "/profiles", kJson + "Content-Length: 2\r\n"), 0, false},
    {"chunked in capitals", head("POST", "/profiles", kJson + "Transfer-Encoding: Chunked\r\n"), 0, true},
    {"identity coding", head("POST", "/profiles", kJson + "Transfer-Encoding: identity\r\n"), 0, false},
    {"no length on a POST", head("POST", "/tasks/clear", ""), 0, false},
    {"expectation to go on", head("POST", "/profiles", kJson + "Content-Length: 2\r\nExpect: 100-Continue\r\n"), 0, false},
    {"range in an unknown unit", head("GET", "/health", "Range: items=0-1\r\n"), 0, false},
    {"byte range", head("GET", "/health", "Range: bytes=0-1\r\n"), 0, false},
    {"encoded values elsewhere", head("GET", "/profiles/a%20b?x=%41", "X-Note: 100%25 %41\r\nUser-Agent: caf\xc3\xa9\r\n"), 0, false},
    {"fragment", head("GET", "/health#top", ""), 0, false},
    {"empty value", head("GET", "/health", "X-Empty:\r\nX-Blank:   \r\n"), 0, false},
    {"blanks around values", head("POST", "/profiles", "Content-Type:\tapplication/json \r\nContent-Length:  2\t\r\n"), 0, false},
    {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 0, false},
    {"HTTP/1.0 expecting to go on", "POST /profiles HTTP/1.0\r\n" + kJson + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", 0, true},
    {"an empty line before the request line", "\r\n" + head("GET", "/health", ""), 0, false},
    {"OPTIONS", head("OPTIONS", "/profiles", "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: POST\r\n"), 0, false},
};

TEST(HeadReadings, EachHeadIsReadAlikeOrRefused) {
  qmtest::LibraryReader library;
  for (const auto& c : kHeads) {
    SCOPED_TRACE(c.name);
    const qm::RequestHead read = qm::read_head(c.head);
    EXPECT_EQ(read.refusal ? read.refusal->status : 0, c.refused) << (read.refusal ? read.refusal->detail : "read");
    EXPECT_EQ(qmtest::disagreement(c.head), "");
    // Where the library would take a chunked body or answer an expectation the reception refuses, the refusal
    // stops a real fault.
    auto alone = library.read(c.head);
    EXPECT_EQ(alone && (alone->framing.chunked || alone->framing.expects_continue), c.library_reads_more);
  }
}

TEST(HeadReadings, TheEndOfAHeadIsFoundWhereTheLibraryFindsIt) {
  struct Case {
    std::string bytes;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\nGET", 18},
      {"GET / HTTP/1.1\r\nX: a\n\r\nbody", 23},  // the library skips "X: a\n" and ends at the blank line
      {"GET / HTTP/1.1\n\nbody", 16},
      {"\r\nGET", std::string::npos},  // one empty line before a request line is not an empty request line
      {"\r\n\r\nGET", 4},
      {"\r\nGET / HTTP/1.1\r\n\r\nGET", 20},
      {"\nGET", 1},
      {"GET / HTTP/1.1\r\nX: a\r\n", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(qm::find_head_end(c.bytes), c.end);
    // Arriving a byte at a time, it is found at the same place.
    size_t found = std::string::npos;
    for (size_t n = 1; n <= c.bytes.size() && found == std::string::npos; ++n)
      found = qm::find_head_end(std::string_view(c.bytes).substr(0, n), n - 1);
    EXPECT_EQ(found, c.end);
  }
}

TEST(HeadReadings, TheLibraryIsHandedTheHeadWithoutWhatTheReceptionAnswers) {
  const std::string sent = head("POST", "/profiles", kJson + "Expect: 100-continue\r\nRange: items=0-1\r\nContent-Length: 2\r\n");
  const qm::RequestHead read = qm::read_head(sent);
  ASSERT_FALSE(read.refusal);
  EXPECT_TRUE(read.expects_continue);
  std::string handed = sent + "{}";
  EXPECT_EQ(qm::hide_lines(handed, read), std::string("Expect: 100-continue\r\nRange: items=0-1\r\n").size());
  EXPECT_EQ(handed, head("POST", "/profiles", kJson + "Content-Length: 2\r\n") + "{}");
}

TEST(ChunkScan, ALongSizeOrExtensionLineIsRefused) {
  const size_t limit = qm::ChunkScan::kMaxSizeLine;
  struct Case {
    std::string name, line;
    bool refused;
  } cases[] = {
      {"zeros up to the limit", std::string(limit - 3, '0') + "1\r\n", false},
      {"zeros beyond it", std::string(limit, '0') + "1\r\n", true},
      {"extension up to the limit", "1;" + std::string(limit - 4, 'a') + "\r\n", false},
      {"extension beyond it", "1;" + std::string(limit, 'a') + "\r\n", true},
      {"blanks beyond it", "1" + std::string(limit, ' ') + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::ChunkScan scan;
    scan.feed(c.line);
    EXPECT_EQ(scan.malformed(), c.refused);
    // The second size line counts from its own start.
    if (!c.refused) {
      scan.feed("x\r\n" + c.line);
      EXPECT_FALSE(scan.malformed());
    }
  }
}

class HeadsOnTheWire : public qmtest::ServerTest {
 protected:
  std::string host() { return "127.0.0.1:" + std::to_string(server().port()); }
};

// Heads the library would read otherwise are answered from the head, at once, and the connection ends there: the
// body (here a request of its own) is never read, nor run.
TEST_F(HeadsOnTheWire, AHeadReadTwoWaysIsRefusedBeforeItsBody) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked = "2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"bare LF before a coding",
       head("PUT", "/settings/captures", kJson + "X: a\nTransfer-Encoding: chunked\r\n") + chunked + smuggled, 400},
      {"folded coding", head("POST", "/channels", kJson + "Transfer-Encoding:\r\n chunked\r\n") + chunked + smuggled,
       400},
      {"encoded expectation",
       head("POST", "/profiles", kJson + "Origin: https://evil.example\r\nExpect: 100-%63ontinue\r\nContent-Length: " +
                                     std::to_string(smuggled.size()) + "\r\n"),
       400},
      {"two expectations",
       head("POST", "/profiles", kJson + "Expect: 100-continue\r\nExpect: 100-continue\r\nContent-Length: " +
                                     std::to_string(smuggled.size()) + "\r\n") + smuggled,
       400},
      {"unknown expectation",
       head("POST", "/profiles", kJson + "Expect: 200-ok\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"),
       417},
      {"expectation list",
       head("POST", "/profiles", kJson + "Expect: 100-continue, foo\r\nContent-Length: 9\r\n"), 417},
      {"GET with a body", head("GET", "/health", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled,
       400},
      {"NUL in the Host",
       "POST /profiles HTTP/1.1\r\nHost: 127.0.0.1%00.evil\r\n" + kJson + "Content-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
      {"two Hosts",
       head("POST", "/profiles", kJson + "Host: evil.example\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                     "\r\n") + smuggled,
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send(c.request));
    const auto start = std::chrono::steady_clock::now();
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status) << reply.headers << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not a time-out
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("detail")) << reply.body;
    EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos) << reply.headers;
    EXPECT_TRUE(conn.ended_by_server());  // and no second answer
  }
  EXPECT_EQ(get("/health").status, 200);
}

// A chunk size or extension line is refused once it passes a few KiB, whatever length it goes on to.
TEST_F(HeadsOnTheWire, ALongChunkLineIsRefusedAtOnce) {
  EXPECT_EQ(get("/health").status, 200);
  for (const std::string& start : {std::string("0"), std::string("1;a")}) {
    SCOPED_TRACE(start);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send(head("POST", "/channels", kJson + "Transfer-Encoding: chunked\r\n") + start));
    const std::string filler(64 * 1024, start == "0" ? '0' : 'a');
    size_t sent = 0;
    // The server stops reading; a client still sending meets a full window or a reset, not an endless read.
    while (sent < (size_t{8} << 20) && conn.send(filler)) {
      sent += filler.size();
      pollfd p{conn.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_LT(sent, size_t{8} << 20);
  }
}

TEST_F(HeadsOnTheWire, ARangeInAnUnknownUnitIsIgnored) {
  const auto whole = get("/health");
  ASSERT_EQ(whole.status, 200);
  for (const std::string unit : {"items=0-1", "Bytes=0-1", "lines=1"}) {
    SCOPED_TRACE(unit);
    RawConnection conn(server().port());
    ASSERT_TRUE(conn.send(head("GET", "/health", "Range: " + unit + "\r\n")));
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.headers;
    EXPECT_EQ(reply.headers.find("Content-Range"), std::string::npos) << reply.headers;
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).is_object()) << reply.body;
    // The connection goes on.
    ASSERT_TRUE(conn.send(head("GET", "/health", "")));
    EXPECT_EQ(conn.read_reply().status, 200);
  }
}

}  // namespace
