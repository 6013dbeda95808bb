// The two readings of a request head the server relies on agreeing: the reception's (request_head.h) and the HTTP
// library's own, which reads the head again for its routing. The library's is taken by running its server's
// request processing over the bytes in memory up to the point where it would route the request. Shared by the
// differential tests and the differential fuzz target.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <httplib.h>

#include "request_head.h"

namespace qmtest {

// How a reader frames a request: what it routes, where its body ends and whether the client waits to be told to go
// on. `length` is none for a body that runs to the end of the stream; it is not read for a chunked body.
struct Framing {
  std::string method, target;
  bool chunked = false;
  std::optional<uint64_t> length;
  bool expects_continue = false;
  httplib::Headers headers;
};

inline std::string describe(const Framing& f) {
  std::string out = f.method + " " + f.target + (f.chunked ? " chunked" : "") + " length " +
                    (f.length ? std::to_string(*f.length) : std::string("to the end")) +
                    (f.expects_continue ? " expects 100-continue" : "") + "; headers:";
  for (const auto& [name, value] : f.headers) out += " [" + name + ": " + value + "]";
  return out;
}

// The library's reading of a head, as its server frames the body (see its read_content and expect_content).
class LibraryReader : private httplib::Server {
 public:
  struct Reading {
    Framing framing;
    size_t consumed = 0;  // bytes of the input read by the time the request is routed
  };

  // None when the library would not route the request (it answers 400, 414, ... or reads nothing).
  std::optional<Reading> read(const std::string& bytes,
                              const std::function<void(httplib::Request&)>& setup = nullptr) {
    MemoryStream stream(bytes);
    std::optional<Reading> out;
    set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
      out = Reading{frame(req), stream.position()};
      res.status = 204;
      return HandlerResponse::Handled;
    });
    bool closed = false;
    process_request(stream, true, closed, setup);
    return out;
  }

 private:
  class MemoryStream final : public httplib::Stream {
   public:
    explicit MemoryStream(const std::string& bytes) : bytes_(bytes) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
      size_t n = std::min(size, bytes_.size() - pos_);
      std::memcpy(ptr, bytes_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 1; }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 2; }
    socket_t socket() const override { return INVALID_SOCKET; }
    size_t position() const { return pos_; }

   private:
    const std::string& bytes_;
    size_t pos_ = 0;
  };

  static Framing frame(const httplib::Request& req) {
    Framing f{req.method, req.target, false, uint64_t{0}, req.get_header_value("Expect") == "100-continue", {}};
    for (const auto& [name, value] : req.headers)
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
        f.headers.emplace(name, value);
    if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" && req.method != "DELETE") return f;
    f.chunked = !strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked");
    if (f.chunked) return f;
    if (!req.has_header("Content-Length")) {
      f.length.reset();
      return f;
    }
    f.length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    return f;
  }
};

// The reception's reading of the same head, with its request set up as the server hands it on.
inline Framing reception_framing(const qm::RequestHead& head) {
  httplib::Request req = head.request;
  qm::setup_request(head, req);
  Framing f{req.method, req.target, head.chunked, uint64_t{0}, head.expects_continue, {}};
  for (const auto& [name, value] : req.headers)
    if (strcasecmp(name.c_str(), "Expect") != 0) f.headers.emplace(name, value);  // answered here, not shown on
  if (head.other_coding) f.length.reset();
  else if (!head.chunked) f.length = head.content_length.value_or(0);
  return f;
}

// Where the two readings of `head` (a whole head, its blank line included) part, or empty when they agree or the
// reception refuses it. The library reads the head it is handed (without the lines the reception answers or
// ignores) and must read it as the reception did, to its last byte; it must never expect a "100 Continue" (the
// reception answers that); and on the head as sent, an expectation the library would see is one the reception saw.
inline std::string disagreement(const std::string& head) {
  const qm::RequestHead reception = qm::read_head(head);
  LibraryReader library;
  const auto as_sent = library.read(head);
  if (reception.refusal) return {};
  if (as_sent && as_sent->framing.expects_continue && !reception.expects_continue)
    return "the library would answer an expectation the reception did not see";
  std::string handed = head;
  qm::hide_lines(handed, reception);
  const auto read = library.read(handed, [&](httplib::Request& req) { qm::setup_request(reception, req); });
  if (!read) return "the reception accepts a head the library does not route";
  if (read->consumed != handed.size())
    return "the library's head ends at " + std::to_string(read->consumed) + " of " + std::to_string(handed.size());
  if (read->framing.expects_continue) return "the library sees an expectation the reception answers";
  const Framing ours = reception_framing(reception), theirs = read->framing;
  const bool same = ours.method == theirs.method && ours.target == theirs.target && ours.chunked == theirs.chunked &&
                    (ours.chunked || ours.length == theirs.length) && ours.headers == theirs.headers;
  return same ? std::string() : "reception: " + describe(ours) + "\nlibrary:   " + describe(theirs);
}

}  // namespace qmtest
