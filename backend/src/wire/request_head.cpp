#include "request_head.h"

#include <algorithm>
#include <array>

#include "ascii_text.h"

namespace qm {

namespace {

// The methods the library routes. It also parses CONNECT, TRACE and PRI, only to answer them 400.
bool routed_method(std::string_view m) {
  static constexpr std::array<std::string_view, 7> kMethods{"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

// The methods whose body the library reads (a DELETE's only with a length); it leaves any other request's body on
// the connection, where it would be read as the next request.
bool body_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool control_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Fields that decide where a body ends, whether the connection goes on, or whether the client waits before sending
// its body: one reading of them, never two.
enum class Framing { none, content_length, transfer_encoding, expect, connection };

Framing framing_field(std::string_view name) {
  if (iequals(name, "Content-Length")) return Framing::content_length;
  if (iequals(name, "Transfer-Encoding")) return Framing::transfer_encoding;
  if (iequals(name, "Expect")) return Framing::expect;
  if (iequals(name, "Connection")) return Framing::connection;
  return Framing::none;
}

uint64_t saturated_decimal(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

// One pass over the head's lines; the first problem found is the answer.
class HeadReader {
 public:
  explicit HeadReader(std::string_view head) : head_(head) {}

  RequestHead read() {
    // One empty line before the request line is ignored (as RFC 9112 asks of a server), and not shown on: the
    // library would read it as an empty request line. A second is one.
    size_t at = 0;
    if (head_.starts_with(kSkippedEmptyLine)) {
      out_.hidden.emplace_back(0, kSkippedEmptyLine.size());
      at = kSkippedEmptyLine.size();
    }
    bool first = true;
    while (!out_.refusal && at < head_.size()) {
      const size_t lf = head_.find('\n', at);
      if (lf == std::string_view::npos) return refuse(400, "Malformed request head: it does not end with a blank line");
      if (lf == at || head_[lf - 1] != '\r') return refuse(400, "Malformed request head: a line ends without CRLF");
      const std::string_view line = head_.substr(at, lf - 1 - at);
      if (line.find('\r') != std::string_view::npos)
        return refuse(400, "Malformed request head: a CR outside a line end");
      if (first) {
        request_line(line, lf + 1 - at);
        first = false;
      } else if (!line.empty()) {
        header_line(line, at, lf + 1 - at);
      }
      at = lf + 1;
    }
    if (!out_.refusal) decide_framing();
    return std::move(out_);
  }

 private:
  RequestHead refuse(int status, std::string detail) {
    if (!out_.refusal) out_.refusal = HeadRefusal{status, std::move(detail)};
    return std::move(out_);
  }
  void refuse_line(int status, std::string detail) {
    if (!out_.refusal) out_.refusal = HeadRefusal{status, std::move(detail)};
  }

  // METHOD SP target SP version, single spaces.
  void request_line(std::string_view line, size_t length) {
    if (length > kMaxRequestLine) return refuse_line(414, "URI Too Long");
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
      return refuse_line(400, "Malformed request line");
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (!routed_method(method)) return refuse_line(400, "Malformed request line: unknown method");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse_line(400, "Malformed request line: not HTTP/1.x");
    if (target.empty() || std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7f; }))
      return refuse_line(400, "Malformed request line: the target holds a byte it may not");
    httplib::Request& req = out_.request;
    req.method = std::string(method);
    req.version = std::string(version);
    // As the library: the fragment is dropped, the path is what precedes '?', URL-decoded, and a target that the
    // library splits into more than a path and a query is not one.
    req.target = std::string(target.substr(0, target.find('#')));
    size_t pieces = 0;
    httplib::detail::split(req.target.data(), req.target.data() + req.target.size(), '?',
                           [&](const char* b, const char* e) {
                             if (pieces++ == 0) req.path = httplib::detail::decode_url(std::string(b, e), false);
                           });
    if (pieces > 2) refuse_line(400, "Malformed request line: the target has two queries");
  }

  // name ":" OWS value OWS, the name a token, no control byte but tabs.
  void header_line(std::string_view line, size_t offset, size_t length) {
    if (line.front() == ' ' || line.front() == '\t')
      return refuse_line(400, "Malformed request head: a folded header line");
    if (length > kMaxHeaderLine) return refuse_line(400, "Malformed request head: a header line is too long");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse_line(400, "Malformed request head: a line without a colon");
    const std::string_view name = line.substr(0, colon), raw = line.substr(colon + 1);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return refuse_line(400, "Header names must not contain blanks");
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); }))
      return refuse_line(400, "Malformed request head: a header name that is not a token");
    // The library adds these to every request, after the client's: a client's own would be read as the address.
    for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
      if (iequals(name, own)) return refuse_line(400, "Malformed request head: " + std::string(own) + " is the server's");
    if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return control_byte(c); }))
      return refuse_line(400, "Malformed request head: a control byte in a header value");
    const std::string_view value = trim_blanks(raw);
    const Framing framing = framing_field(name);
    if (framing != Framing::none) {
      // The library URL-decodes every value: "100-%63ontinue" would be an expectation to it, not here.
      if (value.empty() || value.find('%') != std::string_view::npos)
        return refuse_line(400, "Malformed request head: " + std::string(name) + " must be given plainly");
      if (framing != Framing::transfer_encoding && out_.request.has_header(std::string(name)))
        return refuse_line(400, framing == Framing::content_length ? "Duplicate Content-Length header"
                                                                   : "Duplicate " + std::string(name) + " header");
      if (framing == Framing::expect) out_.hidden.emplace_back(offset, length);
    }
    // Who may ask is decided by the Host: the library would take the first of two, and decode "%00" into a NUL
    // that ends the name where the check stops reading ("127.0.0.1%00.evil" would pass as a loopback name).
    if (iequals(name, "Host")) {
      if (value.find('%') != std::string_view::npos)
        return refuse_line(400, "Malformed request head: Host must be given plainly");
      if (host_seen_) return refuse_line(400, "Duplicate Host header");
      host_seen_ = true;
    }
    // The library leaves out a header with an empty value.
    if (value.empty()) return;
    std::string decoded = httplib::detail::decode_url(std::string(value), false);
    // A range the library cannot read (in a unit this server does not know, or not written as byte ranges) is
    // ignored, as a server may; the library would answer it 416 and go on to read the body as the next request.
    if (httplib::Ranges ranges; iequals(name, "Range") && !httplib::detail::parse_range_header(decoded, ranges)) {
      out_.hidden.emplace_back(offset, length);
      return;
    }
    out_.request.headers.emplace(std::string(name), std::move(decoded));
  }

  void decide_framing() {
    const httplib::Request& req = out_.request;
    // Who may ask is decided by the Host, which every HTTP/1.1 request names (RFC 9112); an HTTP/1.0 client may
    // leave it out.
    if (req.version == "HTTP/1.1" && !host_seen_) {
      refuse_line(400, "Malformed request head: an HTTP/1.1 request must name its Host");
      return;
    }
    const bool has_length = req.has_header("Content-Length");
    const size_t codings = req.get_header_value_count("Transfer-Encoding");
    // Two lengths, or a length beside a transfer coding, let a proxy and this server disagree on where the body
    // ends; the rest would be read as a next request nobody sent.
    if (has_length && codings > 0) {
      refuse_line(400, "Content-Length and Transfer-Encoding must not be sent together");
      return;
    }
    if (has_length) {
      const std::string& length = req.get_header_value("Content-Length");
      if (!std::all_of(length.begin(), length.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        refuse_line(400, "Content-Length must be a number");
        return;
      }
      out_.content_length = saturated_decimal(length);
    }
    // Bodies are framed by a length, chunked, or run to the end of the stream (identity); any other coding, or a
    // list of them (in one header or several), would be read as something it is not.
    if (codings > 0) {
      std::string coding = lower(req.get_header_value("Transfer-Encoding"));
      for (size_t i = 1; i < codings; ++i) coding += ", " + lower(req.get_header_value("Transfer-Encoding", i));
      if (coding != "chunked" && coding != "identity") {
        refuse_line(501, "Transfer-Encoding " + coding + " is not supported: send chunked or with Content-Length");
        return;
      }
      out_.chunked = coding == "chunked";
      out_.other_coding = !out_.chunked;
    }
    if (out_.announces_body() && !body_method(req.method)) {
      refuse_line(400, "A " + req.method + " request carries no body");
      return;
    }
    // The library reads a DELETE's body only where a length frames it: sent chunked or to the end of the stream, its
    // handler would be given none of what the client sent.
    if (req.method == "DELETE" && (out_.chunked || out_.other_coding)) {
      refuse_line(411, "A DELETE request's body must be sent with Content-Length");
      return;
    }
    if (req.has_header("Expect")) {
      if (!iequals(req.get_header_value("Expect"), "100-continue")) {
        refuse_line(417, "Expectation Failed: only 100-continue is known");
        return;
      }
      out_.expects_continue = true;
    }
  }

  std::string_view head_;
  RequestHead out_;
  bool host_seen_ = false;  // an empty Host is not among the headers, and counts all the same
};

}  // namespace

size_t find_head_end(std::string_view buffer, size_t from) {
  // A line end at `at` ends the head when the line it ends is empty: LF or CRLF right after the previous line end,
  // or at the very start (an empty request line, refused when read), past the one empty line ignored before it.
  const size_t skipped = buffer.starts_with(kSkippedEmptyLine) ? kSkippedEmptyLine.size() : 0;
  for (size_t at = buffer.find('\n', std::max(from > 2 ? from - 2 : 0, skipped)); at != std::string_view::npos;
       at = buffer.find('\n', at + 1)) {
    const size_t line_start = at > 0 && buffer[at - 1] == '\r' ? at - 1 : at;
    if (line_start == skipped || buffer[line_start - 1] == '\n') return at + 1;
  }
  return std::string_view::npos;
}

RequestHead read_head(std::string_view head) { return HeadReader(head).read(); }

size_t hide_lines(std::string& buffer, const RequestHead& head) {
  size_t removed = 0;
  for (const auto& [offset, length] : head.hidden) {
    buffer.erase(offset - removed, length);
    removed += length;
  }
  return removed;
}

std::optional<httplib::Range> setup_request(const RequestHead& head, httplib::Request& req) {
  if (body_method(req.method) && !head.content_length && !head.chunked && !head.other_coding)
    req.set_header("Content-Length", "0");
  std::optional<httplib::Range> range;
  if (req.ranges.size() == 1) range = req.ranges.front();
  req.ranges.clear();
  return range;
}

}  // namespace qm
