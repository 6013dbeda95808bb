/*
 * Implements the reading and writing of ConnectionStream and the thread-wide hooks through which
 * handlers reach it. read_body() passes a request body to a receiver as its framing delimits it.
 * answer_head() rewrites an answer's head so it carries a single Connection line. The free
 * functions find the current stream through a thread-local pointer set by set_current_stream(),
 * and fall back to plain library writes when no stream is set. Answer parts queued by reference go
 * to the stream's outbox, and the library is handed a placeholder write of the same length.
 */
#include "connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ascii_text.h"

namespace qm {

// Retries poll on EINTR; a negative timeout becomes 0, a plain check. For POLLOUT, an error or
// hang-up counts as not ready.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events) && !(events == POLLOUT && (p.revents & (POLLERR | POLLHUP)));
  }
}

bool ConnectionStream::read_body(const std::function<bool(const char*, size_t)>& receiver) {
  const RequestHead& head = conn_.head;
  // One 64 KiB buffer is reused for every read.
  std::string piece(64 * 1024, '\0');
  if (head.chunked) {
    ChunkScan chunks;
    bool taken = true;
    while (!chunks.done()) {
      const ssize_t n = read(piece.data(), piece.size());
      // A read error, or the stream ending before the last chunk, fails the read.
      if (n <= 0) return false;
      // The stream ends with the last chunk: what it gives is all the body's.
      chunks.feed(std::string_view(piece.data(), static_cast<size_t>(n)), [&](std::string_view data) {
        // Once the receiver refuses, the short-circuit stops passing it further data.
        taken = taken && receiver(data.data(), data.size());
      });
      if (chunks.malformed() || !taken) return false;
    }
    return true;
  }
  // A body with neither length nor coding is empty; one coded "identity" runs to the end of the stream.
  uint64_t left = head.content_length.value_or(head.other_coding ? UINT64_MAX : 0);
  while (left > 0) {
    const ssize_t n = read(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), left)));
    // For an identity-coded body the stream's end is the body's end, not a failure.
    if (n == 0 && head.other_coding) return true;
    if (n <= 0 || !receiver(piece.data(), static_cast<size_t>(n))) return false;
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

namespace {
bool header_named(std::string_view line, std::string_view name) {
  return line.size() > name.size() && iequals(line.substr(0, name.size()), name);
}
}  // namespace

std::string answer_head(std::string_view bytes, bool close, bool& closes) {
  const size_t end = bytes.find("\r\n\r\n");
  closes = close;
  // Bytes that do not hold a whole HTTP/1.x head pass through unchanged, with closes left equal to
  // close.
  if (bytes.substr(0, 7) != "HTTP/1." || end == std::string_view::npos) return std::string(bytes);
  // The head keeps its last header line's CRLF; the blank line and the body are appended after the
  // loop.
  const std::string_view head = bytes.substr(0, end + 2);
  // Lowercasing makes any case of the header match, and the leading CRLF keeps the status line
  // from matching.
  closes = close || lower(head).find("\r\nconnection: close\r\n") != std::string::npos;
  std::string out;
  // 19 is the length of "Connection: close\r\n", the most this adds.
  out.reserve(bytes.size() + 19);
  bool seen = false;
  for (size_t at = 0; at < head.size();) {
    // Every line ends with CRLF, because the head ends with one.
    const size_t eol = head.find("\r\n", at) + 2;
    const std::string_view line = head.substr(at, eol - at);
    const bool connection = header_named(line, "connection:");
    // A connection that ends keeps nothing alive.
    if (connection && !seen && close)
      out.append("Connection: close\r\n");
    else if (!(connection && seen) && !(closes && header_named(line, "keep-alive:")))
      out.append(line);
    // Only the first Connection line is kept or replaced; later ones are dropped.
    seen = seen || connection;
    at = eol;
  }
  // A closing answer with no Connection line gets one after its headers.
  if (close && !seen) out.append("Connection: close\r\n");
  out.append(bytes.substr(end + 2));
  return out;
}

namespace {
// Set per worker thread, so the free functions reach the stream of the request that thread serves.
thread_local ConnectionStream* t_stream = nullptr;
}  // namespace

void set_current_stream(ConnectionStream* stream) { t_stream = stream; }
void limit_unframed_body(size_t bytes) {
  if (t_stream) t_stream->set_body_limit(bytes);
}
BodyFault current_body_fault() { return t_stream ? t_stream->fault() : BodyFault::none; }
size_t current_body_limit() { return t_stream ? t_stream->body_limit() : 0; }

namespace {
// What the library is given to write for a part queued by reference; never read.
const char kQueuedPart = 0;
}  // namespace

bool write_file_part(httplib::DataSink& sink, const std::shared_ptr<const HeldFile>& file, uint64_t offset,
                     uint64_t length) {
  if (t_stream) {
    t_stream->queue_file(file, offset, length);
    // The library's write of length bytes stands for the queued part: the stream counts it off
    // deferred_ instead of copying it.
    return sink.write(&kQueuedPart, static_cast<size_t>(length));
  }
  // Without a stream, copies the range through a buffer of at most 64 KiB; pread reads at an
  // explicit offset and leaves the file position untouched.
  std::string piece(static_cast<size_t>(std::min<uint64_t>(length, 64 * 1024)), '\0');
  while (length > 0) {
    ssize_t n = ::pread(file->fd(), piece.data(), static_cast<size_t>(std::min<uint64_t>(length, piece.size())),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A file shorter than the range (pread returning 0) or a refused write fails the part.
    if (n <= 0 || !sink.write(piece.data(), static_cast<size_t>(n))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

bool write_body_part(httplib::DataSink& sink, const std::shared_ptr<const std::string>& body, size_t offset,
                     size_t length) {
  if (!t_stream) return sink.write(body->data() + offset, length);
  t_stream->queue_body(body, offset, length);
  return sink.write(&kQueuedPart, length);
}

// Without a stream nothing is queued, so there is nothing to wait for.
bool flush_answer() { return !t_stream || t_stream->drain(); }

bool read_request_body(const std::function<bool(const char*, size_t)>& receiver) {
  // Without a stream no body can be read, so this returns false.
  return t_stream && t_stream->read_body(receiver);
}

std::optional<httplib::Range> requested_range() {
  return t_stream ? t_stream->range() : std::nullopt;
}

void send_body_in_place(const httplib::Request& req, httplib::Response& res) {
  // Only bodies larger than the outbox leave res.body; a HEAD answer or a small body is left as it
  // is. A 300 KiB body, for example, becomes a provider over one shared copy.
  if (!t_stream || res.body.size() <= kOutboxBytes || req.method == "HEAD") return;
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  const size_t size = body->size();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // set again below, once
  // The provider holds the body through a shared pointer, so the body lives as long as the library
  // needs it.
  res.set_content_provider(size, type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
    return write_body_part(sink, body, offset, length);
  });
}

void set_unsized_content_provider(const httplib::Request& req, httplib::Response& res, const std::string& type,
                                  httplib::ContentProviderWithoutLength provider,
                                  httplib::ContentProviderResourceReleaser releaser) {
  // HTTP/1.0 has no chunked coding, so an unsized answer is written unframed and its end is marked
  // by the connection closing.
  if (req.version == "HTTP/1.0")
    res.set_content_provider(type, std::move(provider), std::move(releaser));
  else
    res.set_chunked_content_provider(type, std::move(provider), std::move(releaser));
}

}  // namespace qm
