// Bodies are gathered by the reception before a worker takes their request (to a file beyond what it holds in
// memory), so uploads that arrive slowly hold no place others need, an upload that pauses and goes on is stored,
// and one that stops is answered 408. Every answer says how the connection goes on once.
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "core_fixture.h"
#include "raw_connection.h"
#include "wav_bytes.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using qmtest::RawReply;
using namespace std::chrono_literals;

constexpr const char* kBoundary = "heldupload";

// The start of an upload to `path` whose form announces a WAV file of `file_bytes` (and a Content-Length to match),
// followed by the first `sent` bytes of the file's audio (silence). The rest of the audio and `form_tail()` end it.
std::string upload_start(int port, const std::string& path, size_t file_bytes, size_t sent) {
  const std::string head_part = std::string("--") + kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nrecording\r\n--" +
                                kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\n" +
                                qmtest::wav_header(16000, static_cast<uint32_t>(file_bytes - 44),
                                                   static_cast<uint32_t>(file_bytes - 8));
  const size_t length = head_part.size() - 44 + file_bytes + std::string("\r\n--").size() +
                        std::string(kBoundary).size() + std::string("--\r\n").size();
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head_part + std::string(sent, '\0');
}
std::string form_tail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// Whether an answer (or the connection's end) waits on the connection.
bool answered(const RawConnection& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

size_t connection_headers(const std::string& headers) {
  size_t n = 0;
  std::string lower = headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("\r\nconnection:"); at != std::string::npos; at = lower.find("\r\nconnection:", at + 1))
    ++n;
  return n;
}

class HeldUploads : public ::testing::Test {
 protected:
  // `request_ms`: the request time (0: the server's own).
  void start(int request_ms) {
    qmtest::ServerProcess::Options opts{data_.path()};
    if (request_ms) opts.env = {{"QUILLMAR_TEST_WIRE_REQUEST_MS", std::to_string(request_ms)}};
    server_ = std::make_unique<qmtest::ServerProcess>(opts);
  }
  qmtest::ServerProcess& server() { return *server_; }
  int captures() {
    auto r = qmtest::to_reply(server_->client(30s).Get("/captures"));
    return r.status == 200 ? r.json_body().value("total", -1) : -1;
  }

  qmtest::TempDir data_;
  std::unique_ptr<qmtest::ServerProcess> server_;
};

// The lowest descriptor number free in process `pid`: with the open-files limit there, nothing more can be opened.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int free = 0;
  while (open.count(free)) ++free;
  return free;
}

// A body that cannot be written to its file for want of descriptors is the server's failure, not a full disk: 500
// with its cause, and the connection ends. Once descriptors are free again, the next body goes to its file and is
// stored. (A full disk is answered 507: test_disk_full.)
TEST_F(HeldUploads, ABodyThatCannotBeKeptIsAnsweredWithItsCause) {
  qmtest::ServerProcess::Options opts{data_.path()};
  opts.parent_pid = 0;  // its watchdog would read the parent's state through a descriptor of its own
  server_ = std::make_unique<qmtest::ServerProcess>(opts);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server().port()) + "\r\n";
  // Larger than the reception holds in memory: it goes to a file as it arrives.
  const std::string body = R"({"language": "en")" + std::string(400 << 10, ' ') + "}";
  const std::string write = "PUT /settings/captures HTTP/1.1\r\n" + host +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  RawConnection conn(server().port(), 10);
  ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\n" + host + "\r\n"));  // the connection is the server's now
  ASSERT_EQ(conn.read_reply().status, 200);

  rlimit before{};
  ASSERT_EQ(::prlimit(server().pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit exhausted = before;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(server().pid()));
  if (::prlimit(server().pid(), RLIMIT_NOFILE, &exhausted, nullptr) != 0)
    GTEST_SKIP() << "the server's open-files limit cannot be set from here: " << std::strerror(errno);
  conn.send(write);
  RawReply refused = conn.read_reply();
  ASSERT_EQ(::prlimit(server().pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(refused.status, 500) << refused.headers << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("detail", ""),
            std::string("Cannot receive the request body: ") + std::strerror(EMFILE));
  EXPECT_EQ(connection_headers(refused.headers), 1u) << refused.headers;
  EXPECT_TRUE(conn.ended_by_server());

  // The same write goes through on the next connection, the body kept in its file.
  RawConnection next(server().port(), 10);
  ASSERT_TRUE(next.send(write));
  RawReply written = next.read_reply();
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(json::parse(written.body, nullptr, false).value("language", ""), "en") << written.body;
}

// Sixteen uploads that each announce nearly the largest upload taken and trickle it in above the floor pace: while
// they are held, an import larger than what the reception holds in memory is stored, a small JSON write and
// /health are answered, and none of the sixteen has been cut or answered.
TEST_F(HeldUploads, SlowUploadsHoldUpNoOtherRequest) {
  start(1000);
  const size_t announced = (size_t{1} << 30) - (size_t{1} << 20);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server().port(), 1));
    ASSERT_TRUE(slow.back()->send(upload_start(server().port(), "/captures", announced, 300 * 1024)));
  }
  // 8 KiB every 100 ms each: 80 KiB/s, five times the floor pace, so none is ever out of time.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string piece(8 * 1024, '\0');
    while (!stop) {
      for (auto& c : slow) c->send(piece);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);

  const std::string wav = qmtest::tone_wav(64.0);  // 2 MB
  httplib::MultipartFormDataItems items{{"file", wav, "import.wav", "audio/wav"}};
  auto imported = qmtest::to_reply(server().client(60s).Post("/generate/import", items));
  auto written =
      qmtest::to_reply(server().client(60s).Put("/settings/captures", R"({"language": "en"})", "application/json"));
  auto health = qmtest::to_reply(server().client(60s).Get("/health"));
  std::vector<int> cut;
  for (size_t i = 0; i < slow.size(); ++i)
    if (answered(*slow[i])) cut.push_back(static_cast<int>(i));
  stop = true;
  trickle.join();

  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(cut.empty()) << cut.size() << " of the slow uploads were answered or closed meanwhile";
}

// An upload that pauses longer than a worker's read would wait, well within the request's time, and then goes on
// is stored whole (the server's own request time).
TEST_F(HeldUploads, APausedUploadThatGoesOnIsStored) {
  start(0);
  const size_t file_bytes = 400 * 1000 + 44;  // 12.5 s at 16 kHz
  const size_t before_pause = 300 * 1000;
  RawConnection conn(server().port(), 30);
  ASSERT_TRUE(conn.send(upload_start(server().port(), "/generate/import", file_bytes, before_pause - 44)));
  std::this_thread::sleep_for(5500ms);
  ASSERT_TRUE(conn.send(std::string(file_bytes - before_pause, '\0') + form_tail()));
  RawReply reply = conn.read_reply();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NEAR(json::parse(reply.body).value("duration", 0.0), 12.5, 0.01) << reply.body;
  EXPECT_LE(connection_headers(reply.headers), 1u) << reply.headers;
}

// An upload that stops for good, at any point of its body, is answered 408 within its time, once, and nothing of
// it is stored; the connection ends.
TEST_F(HeldUploads, AnUploadThatStopsIsAnsweredRequestTimeout) {
  start(1000);
  for (size_t sent : {size_t{1000}, size_t{300} * 1024, size_t{2} << 20}) {
    SCOPED_TRACE(sent);
    RawConnection conn(server().port(), 20);
    ASSERT_TRUE(conn.send(upload_start(server().port(), "/captures", size_t{4} << 20, sent)));
    RawReply reply = conn.read_reply();
    EXPECT_EQ(reply.status, 408) << reply.body;
    EXPECT_EQ(connection_headers(reply.headers), 1u) << reply.headers;
    EXPECT_TRUE(conn.ended_by_server());
  }
  EXPECT_EQ(captures(), 0);
}

// Answers that end the connection, whether the server or the client asks for its end, say so once.
TEST_F(HeldUploads, EveryAnswerHasOneConnectionHeader) {
  start(1000);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server().port()) + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"a route that does not exist, with a body",
       "POST /no/such/route HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 5\r\n\r\nhello",
       404},
      {"a JSON body past its route's limit, streamed",
       "PUT /settings/captures HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n",
       413},
      {"a form without a boundary",
       "POST /captures HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data\r\nContent-Length: 5\r\n\r\nhello",
       400},
      {"a malformed JSON body", "PUT /settings/captures HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n{",
       422},
      {"a plain GET", "GET /health HTTP/1.1\r\n" + host + "\r\n", 200},
  };
  for (const auto& c : cases) {
    for (const bool client_closes : {false, true}) {
      SCOPED_TRACE(c.name + (client_closes ? ", the client asking for the end" : ""));
      std::string request = c.request;
      if (client_closes) request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
      RawConnection conn(server().port(), 10);
      ASSERT_TRUE(conn.send(request));
      RawReply reply = conn.read_reply();
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_LE(connection_headers(reply.headers), 1u) << reply.headers;
      if (client_closes) EXPECT_EQ(connection_headers(reply.headers), 1u) << reply.headers;
    }
  }
}

}  // namespace

namespace {

// The folder the server keeps bodies and uploads in, gone under it (moved away by hand, or its disk unmounted): a
// write that cannot be stored there is the server's failure, 500 with its cause, never 404, which a client sending
// a take would read as "gone" and stop sending it. With the folder back, the same upload is stored.
TEST_F(HeldUploads, AWriteIntoAFolderThatWentMissingIsTheServersFailure) {
  start(0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server().port()) + "\r\n";
  const std::string big = R"({"language": "en")" + std::string(400 << 10, ' ') + "}";
  const size_t take_bytes = 44 + 32000;
  const std::string take = upload_start(server().port(), "/captures", take_bytes, take_bytes - 44) + form_tail();
  struct Case {
    const char* name;
    std::string request;
    std::string detail;
  };
  const Case cases[] = {
      {"a body larger than is held in memory",
       "PUT /settings/captures HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big,
       std::string("Cannot receive the request body: ") + std::strerror(ENOENT)},
      {"an uploaded take", take, std::string("Cannot store the upload: ") + std::strerror(ENOENT)},
  };
  const std::filesystem::path away = data_.path().string() + "-away";
  std::filesystem::rename(data_.path(), away);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server().port(), 10);
    ASSERT_TRUE(conn.send(c.request));
    RawReply r = conn.read_reply();
    EXPECT_EQ(r.status, 500) << r.headers << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("detail", ""), c.detail) << r.body;
  }
  std::filesystem::rename(away, data_.path());
  RawConnection conn(server().port(), 10);
  ASSERT_TRUE(conn.send(take));
  EXPECT_EQ(conn.read_reply().status, 200);
  EXPECT_EQ(captures(), 1);
}

}  // namespace
