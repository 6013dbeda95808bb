// A client connection spoken over a raw socket, so that requests carry exactly the headers a test writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace qmtest {

// A socket connected to `port` on loopback, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct RawReply {
  int status = 0;  // 0: no complete answer before the receive time-out or the end of the connection
  std::string headers;
  std::string body;
};

// One client connection. The receive time-out is far above what an answer takes but below the server's own read
// time-out (5 s), so a request whose body the server waits for shows up as a missing answer.
class RawConnection {
 public:
  explicit RawConnection(int port, int receive_timeout_s = 4) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {
    timeval tv{receive_timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer framed by its Content-Length (every answer of these routes has one).
  RawReply read_reply() {
    RawReply out;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return out;
    out.headers = buffer_.substr(0, head_end + 2);
    size_t length = 0;
    std::string lower = out.headers;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    size_t body_start = head_end + 4;
    while (buffer_.size() < body_start + length)
      if (!fill()) return out;
    out.body = buffer_.substr(body_start, length);
    buffer_.erase(0, body_start + length);
    if (out.headers.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(out.headers.substr(9, 3));
    return out;
  }

  // Reads up to and including the first `end` (the last chunk of a chunked answer, say); empty when the connection
  // ends or the receive time-out passes first. What follows stays for read_reply.
  std::string read_until(const std::string& end) {
    size_t at;
    while ((at = buffer_.find(end)) == std::string::npos)
      if (!fill()) return {};
    std::string out = buffer_.substr(0, at + end.size());
    buffer_.erase(0, at + end.size());
    return out;
  }

  // True when the server ends the connection after its answers instead of waiting for a next request. Bytes
  // that arrive instead stay for read_reply.
  bool ended_by_server() {
    if (!buffer_.empty()) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n == 0;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A whole multipart request with the form fields and one WAV file (field "file"), for a raw connection.
inline std::string multipart_request(const std::string& path, const std::string& wav,
                                     const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string boundary = "----quillmar-test-boundary";
  std::string body;
  for (const auto& [k, v] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n" +
          "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + boundary + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace qmtest
