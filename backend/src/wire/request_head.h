// The request line and headers, read once, by the reception, as they arrive. What the HTTP library (which reads
// the head again, for its routing) could read otherwise is refused here: a line not ended by CRLF, a CR alone, a
// folded line, a control byte, a name that is not a token, a '%' in a field that decides framing, expectation or who
// may ask (the library URL-decodes header values), such a field given twice. What is left, the library reads as this
// reader does, and each request's framing and expectation are decided here, once: the library is handed the head
// without the lines this layer answers itself (Expect) and with the framing set as read here (setup_request()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace qm {

struct HeadRefusal {
  int status;
  std::string detail;
};

struct RequestHead {
  httplib::Request request;                // method, target, path, version and headers, as the library reads them
  std::optional<uint64_t> content_length;  // as announced (saturated beyond 64 bits)
  bool chunked = false;                    // Transfer-Encoding: chunked
  bool other_coding = false;               // Transfer-Encoding: identity: the body runs to the end of the stream
  bool expects_continue = false;           // Expect: 100-continue (answered by this layer, never to HTTP/1.0)
  std::optional<HeadRefusal> refusal;      // answered from here; the library never sees this head
  // Lines of the head (offset, length, line end included) the library is not shown, in order: an empty line before
  // the request line, the expectation, answered here, and a Range it cannot read (an unknown unit, say), which is
  // ignored.
  std::vector<std::pair<size_t, size_t>> hidden;

  bool announces_body() const { return chunked || other_coding || content_length.value_or(0) > 0; }
};

// The library's limits on a request line (beyond: 414) and on a header line (beyond: 400), line end included.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;

// The empty line a client may send before a request line (after a body, say): one is ignored, and never handed to
// the library.
constexpr std::string_view kSkippedEmptyLine = "\r\n";
// Whether `received` (the bytes of a connection past its last request) holds more than that empty line, or the
// start of it: a request has begun.
inline bool request_begun(std::string_view received) { return !kSkippedEmptyLine.starts_with(received); }

// The offset just past the blank line that ends the head, or npos while none has arrived. Lines end at LF, as the
// library reads them, so a head the library would take as ended is ended here too (and then refused if its lines
// are not all ended by CRLF). A head may begin with kSkippedEmptyLine. Searching starts near `from` (the length
// already searched).
size_t find_head_end(std::string_view buffer, size_t from = 0);

// Reads the head in buffer[0, head_end).
RequestHead read_head(std::string_view head);

// Takes the hidden lines out of a head at the start of `buffer`; returns how many bytes went.
size_t hide_lines(std::string& buffer, const RequestHead& head);

// Gives the library's request (in its setup hook, before any body is read or answer written) the framing read
// here: a request with a body method and neither length nor coding has an empty body (the library would read one
// until the client closes). Takes its ranges out, so that the library never cuts an answer (it would cut a refusal
// too, and a file part it cannot fit within the file); returns the range to answer, if one alone was asked for
// (several are answered whole, as a server may).
std::optional<httplib::Range> setup_request(const RequestHead& head, httplib::Request& req);

}  // namespace qm
