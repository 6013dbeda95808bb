// How much of a request has arrived: where its head ends, how its body is framed, and how much body a chunked
// stream has carried. The connection layer uses this to hand a request to a worker only once it is there, and to
// stop a body without a length at its route's limit while it streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace qm {

// Follows a chunked body byte by byte: the data it carries (without the framing) and whether its last chunk has
// passed. Bytes after the end are not counted. It reads the framing exactly as the HTTP library that later takes
// the body does, and calls malformed whatever the library would read otherwise or refuse: the library reads a size
// line with strtoul(), which also takes a leading blank, a sign or "0x", so a size line here is hex digits, then
// optional blanks and an extension after ';'; the library ends a body early at a chunk not followed by exactly
// CRLF, and refuses a trailer after the last chunk.
class ChunkScan {
 public:
  // Takes the next bytes of the body.
  void feed(std::string_view bytes);
  bool done() const { return state_ == State::done; }
  // The framing cannot be read as the library would read it; the body must be refused.
  bool malformed() const { return state_ == State::malformed; }
  // Data bytes so far, counting a chunk's whole announced size as soon as its size line ends: a chunk announced
  // beyond a limit is over it before its bytes arrive.
  uint64_t announced() const { return announced_; }

 private:
  enum class State {
    size_start,
    size,
    size_blank,
    extension,
    size_cr,
    data,
    data_cr,
    data_lf,
    last_cr,
    last_lf,
    done,
    malformed
  };
  void end_size_line();
  State state_ = State::size_start;
  uint64_t remaining_ = 0;
  uint64_t announced_ = 0;
};

// The request line and headers of a request whose head has arrived, as far as the connection layer needs them.
struct RequestHead {
  httplib::Request request;                // method, path (without the query), version and headers only
  std::optional<uint64_t> content_length;  // when given as one plain number
  bool chunked = false;                     // Transfer-Encoding: chunked
  bool other_coding = false;                // another Transfer-Encoding: the body runs to the end of the stream
  bool expects_continue = false;            // Expect: 100-continue

  bool announces_body() const { return chunked || other_coding || content_length.value_or(0) > 0; }
};

// The offset just past the blank line that ends the head, or npos while it has not arrived. Searching starts near
// `from` (the length already searched), so a head arriving a byte at a time is not scanned again each time.
size_t find_head_end(std::string_view buffer, size_t from = 0);

// Reads the head in buffer[0, head_end). Lines it cannot read are skipped; the HTTP library reads the head again
// and answers for what is wrong with it.
RequestHead parse_head(std::string_view head);

}  // namespace qm
