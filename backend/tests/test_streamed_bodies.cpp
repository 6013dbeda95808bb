// Large bodies pass through the server without being held whole: an upload goes to a file as it arrives, a file
// answer is sent from the file as its client takes it. A client that does not take its answer at the floor pace is
// cut, and clients that do not read at all hold neither memory nor the workers short requests need. The server
// runs with a short request time (test hook), which is also the grace a reader has before the pace counts.
#include <fcntl.h>
#include <poll.h>

#include <fstream>
#include <sstream>

#include "core_fixture.h"
#include "process_memory.h"
#include "raw_connection.h"
#include "upload_form.h"
#include "wav_bytes.h"

namespace {

using qmtest::json;
using qmtest::RawConnection;
using namespace std::chrono_literals;

// ---- the multipart reader ---------------------------------------------------------------------------------

struct ReadPart {
  std::string name, filename, content;
  bool operator==(const ReadPart&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ReadPart& p) {
    return out << "{" << p.name << ", " << p.filename << ", " << json(p.content).dump() << "}";
  }
};

struct ReadForm {
  std::vector<ReadPart> parts;
  bool ok = true, finished = false;
  std::string error;
};

// Feeds `body` to a reader in pieces of `piece` bytes.
ReadForm read_form(const std::string& boundary, const std::string& body, size_t piece) {
  ReadForm out;
  qm::MultipartReader reader(boundary, {[&](const qm::FormPart& p) {
                                          out.parts.push_back({p.name, p.filename, ""});
                                          return true;
                                        },
                                        [&](std::string_view bytes) {
                                          out.parts.back().content.append(bytes);
                                          return true;
                                        },
                                        [] { return true; }});
  for (size_t at = 0; at < body.size() && out.ok; at += piece)
    out.ok = reader.feed(std::string_view(body).substr(at, piece));
  out.finished = reader.finished();
  out.error = reader.error();
  return out;
}

std::string field(const std::string& name, const std::string& value, const std::string& extra = "") {
  return "--b0und\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n" + value + "\r\n";
}

TEST(MultipartReader, ReadsTheSameFormWhateverPiecesItArrivesIn) {
  // Content holding what looks like a delimiter but is not one, line ends and a boundary without its line end.
  const std::string tricky = "a\r\n--b0un\r\n--b0unD\r\n-\r\n\r\nx--b0und--\r\nend";
  const std::string body =
      "preamble, ignored\r\n" + field("source", "file") +
      "--b0und  \t\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t \\\"q\\\".wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      tricky + "\r\n" + field("empty", "") + "--b0und--\r\nepilogue, ignored --b0und\r\n";
  const std::vector<ReadPart> want = {{"source", "", "file"}, {"file", "t \"q\".wav", tricky}, {"empty", "", ""}};
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, body.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ReadForm got = read_form("b0und", body, piece);
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(got.finished);
    EXPECT_EQ(got.parts, want);
  }
}

TEST(MultipartReader, RefusesWhatIsNotAWellFormedForm) {
  struct Case {
    const char* name;
    std::string body;
    bool ok, finished;
  } cases[] = {
      {"no closing delimiter", field("a", "1"), true, false},
      {"nothing but a preamble", "just text, no delimiter at all", true, false},
      {"junk after a delimiter", "--b0und junk\r\n" + field("a", "1") + "--b0und--", false, false},
      {"a part without Content-Disposition", "--b0und\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0und--", false, false},
      {"a part that is not a form field",
       "--b0und\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b0und--", false, false},
      {"headers without end", "--b0und\r\nX-Long: " + std::string(20000, 'x'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadForm got = read_form("b0und", c.body, 5);
    EXPECT_EQ(got.ok, c.ok) << got.error;
    EXPECT_EQ(got.finished, c.finished);
  }
}

TEST(MultipartReader, BoundaryComesFromTheContentType) {
  EXPECT_EQ(qm::form_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(qm::form_boundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(qm::form_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(qm::form_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(qm::form_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
  EXPECT_EQ(qm::form_boundary("multipart/mixed; boundary=abc"), std::nullopt);
}

// ---- the server -------------------------------------------------------------------------------------------

class StreamedBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::ServerProcess::Options opts{data_.path()};
    opts.env = {{"QUILLMAR_TEST_WIRE_REQUEST_MS", "1000"}};
    server_ = std::make_unique<qmtest::ServerProcess>(opts);
  }
  qmtest::ServerProcess& server() { return *server_; }
  long rss() { return qmtest::rss_kib(server_->pid()); }

  // Imports `wav` as a generation; answers the path of its audio.
  std::string import_audio(const std::string& wav) {
    httplib::MultipartFormDataItems items{{"file", wav, "take.wav", "audio/wav"}};
    auto r = qmtest::to_reply(server_->client(120s).Post("/generate/import", items));
    EXPECT_EQ(r.status, 200) << r.body;
    return "/audio/" + r.json_body().value("id", "none");
  }
  std::string get_request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n";
  }
  // How long /health takes to answer, on a new connection.
  std::chrono::milliseconds health_time() {
    auto start = std::chrono::steady_clock::now();
    auto r = server_->client(10s).Get("/health");
    EXPECT_TRUE(r && r->status == 200);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  qmtest::TempDir data_;
  std::unique_ptr<qmtest::ServerProcess> server_;
};

// Reads what the connection has until it ends, at most `limit` bytes; answers how many.
size_t read_all(int fd, size_t limit) {
  char buf[65536];
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

TEST_F(StreamedBodies, AnUploadGoesToAFileAsItArrives) {
  // 256 MiB whose header claims more audio than a capture takes: read whole, then refused from its header.
  const size_t file_bytes = size_t{256} << 20;
  const std::string boundary = "streamedupload";
  const std::string head_part = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; "
                                "filename=\"long.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                                qmtest::wav_header(16000, file_bytes - 44, file_bytes - 8);
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  RawConnection conn(server().port(), 60);
  ASSERT_TRUE(conn.send("POST /captures HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                        boundary + "\r\nContent-Length: " +
                        std::to_string(head_part.size() - 44 + file_bytes + tail.size()) + "\r\n\r\n" + head_part));
  const long before = rss();
  long peak = before;
  const std::string zeros(size_t{1} << 20, '\0');
  for (size_t sent = 44; sent < file_bytes; sent += zeros.size()) {
    ASSERT_TRUE(conn.send(zeros.substr(0, std::min(zeros.size(), file_bytes - sent))));
    peak = std::max(peak, rss());
  }
  ASSERT_TRUE(conn.send(tail));
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find("Audio is too long"), std::string::npos) << reply.body;
  EXPECT_LT(peak - before, 64 * 1024) << "the server's memory rose by " << (peak - before) / 1024 << " MiB";
  // Nothing of the upload is left behind.
  for (const auto& entry : qmtest::fs::recursive_directory_iterator(data_.path()))
    EXPECT_LT(entry.is_regular_file() ? entry.file_size() : 0, uintmax_t{1} << 20) << entry.path();

  // A form sent in chunks, without a length, is read the same way; its audio is stored.
  std::string wav = qmtest::tone_wav(1.0);
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nrecording\r\n--" +
                     boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.wav\"\r\n\r\n" + wav +
                     tail;
  auto r = server().client().Post(
      "/captures", httplib::Headers{},
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset == form.size())
          sink.done();
        else
          sink.write(form.data() + offset, std::min<size_t>(form.size() - offset, 1000));
        return true;
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body).value("duration_ms", 0), 1000) << r->body;
}

TEST_F(StreamedBodies, FileAnswersHoldNeitherMemoryNorWorkers) {
  const std::string wav = qmtest::tone_wav(250.0);  // 8 MB
  const std::string path = import_audio(wav);
  // More downloads than the server has workers, none of them read.
  const long before = rss();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 80; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server().port()));
    ASSERT_TRUE(idle.back()->send(get_request(path)));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(health_time(), 1000ms) << "a worker is free for a short request";
  EXPECT_LT(rss() - before, 64 * 1024) << "80 answers of " << wav.size() / 1024 << " KiB each are not held";

  // A client reading it at its own pace gets the file as it is.
  RawConnection reader(server().port(), 10);
  ASSERT_TRUE(reader.send(get_request(path)));
  auto reply = reader.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == wav) << "the file's " << wav.size() << " bytes, not " << reply.body.size();
  // And the parts it asks for.
  auto part = qmtest::to_reply(server().client().Get(path, {{"Range", "bytes=1000-1999"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == wav.substr(1000, 1000));
}

// Whether the server still holds its end of the client's connection `fd` open: a connection it has closed may still
// carry for a while what the kernel had queued for it, so the client alone cannot tell yet.
bool server_holds(int server_port, int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const int client_port = ntohs(local.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, here, there, state;
    in >> slot >> here >> there >> state;
    if (port_of(here) == server_port && port_of(there) == client_port) return state == "01";  // established
  }
  return false;
}

// A download whose client keeps a small receive buffer, so that the kernel cannot take much of the answer on its
// behalf: what the client does not read stays with the server. Closed when it goes.
class SmallWindowDownload {
 public:
  SmallWindowDownload(int port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int size = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{4, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~SmallWindowDownload() { ::close(fd_); }
  SmallWindowDownload(const SmallWindowDownload&) = delete;
  SmallWindowDownload& operator=(const SmallWindowDownload&) = delete;
  bool sent() const { return sent_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool sent_ = false;
};

TEST_F(StreamedBodies, AReaderBelowTheFloorPaceIsCut) {
  const std::string wav = qmtest::tone_wav(250.0);
  const std::string path = import_audio(wav);
  const size_t answer = wav.size() + 200;  // and its head
  // One that does not read: cut once the grace (the request time) is over.
  SmallWindowDownload stalled(server().port(), get_request(path));
  ASSERT_TRUE(stalled.sent());
  // One that reads a little every half second, far below the floor pace.
  SmallWindowDownload trickling(server().port(), get_request(path));
  ASSERT_TRUE(trickling.sent());
  // One that takes it far above the floor pace but too slowly for the socket to have room again within the grace
  // (its queue in the kernel holds megabytes): it is taking what the kernel holds for it, and is not cut.
  SmallWindowDownload slow(server().port(), get_request(path));
  ASSERT_TRUE(slow.sent());
  size_t trickled = 0, taken = 0;
  bool slow_ended = false;
  char buf[65536];
  // 6 s: the grace, and the few seconds of credit at the floor pace that the bytes the client's kernel took as the
  // socket filled give it.
  for (int step = 0; step < 60; ++step) {
    std::this_thread::sleep_for(100ms);
    if (step % 5 == 0) {
      ssize_t n = ::recv(trickling.fd(), buf, 1024, MSG_DONTWAIT);
      if (n > 0) trickled += static_cast<size_t>(n);
    }
    // 8 KiB per 100 ms: 80 KiB/s, 5 times the floor pace.
    ssize_t n = slow_ended ? 0 : ::recv(slow.fd(), buf, 8 * 1024, MSG_DONTWAIT);
    slow_ended = slow_ended || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (n > 0) taken += static_cast<size_t>(n);
  }
  EXPECT_FALSE(server_holds(server().port(), stalled.fd())) << "the stalled reader was cut";
  EXPECT_FALSE(server_holds(server().port(), trickling.fd())) << "the trickling reader was cut";
  EXPECT_TRUE(server_holds(server().port(), slow.fd()) && !slow_ended)
      << "a reader at 5 times the floor pace was cut after " << taken << " bytes";
  EXPECT_LT(read_all(stalled.fd(), answer), wav.size()) << "the stalled reader got no more than was queued";
  // One that reads at a steady pace, however slower than the server could send, gets all of it.
  RawConnection steady(server().port());
  ASSERT_TRUE(steady.send(get_request(path)));
  std::string got;
  for (size_t head = std::string::npos; head == std::string::npos || got.size() < head + 4 + wav.size();) {
    std::this_thread::sleep_for(20ms);  // at most 64 KiB per 20 ms: about 3 MiB/s
    ssize_t n = ::recv(steady.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    head = got.find("\r\n\r\n");
  }
  EXPECT_TRUE(got.size() > wav.size() && got.substr(got.size() - wav.size()) == wav) << "a steady reader is never cut";
}

}  // namespace
