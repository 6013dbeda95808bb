// How much of a chunked body has arrived. The connection layer uses this to hand a request to a worker only once it
// is there, to stop a body without a length at its route's limit while it streams, and to read an upload's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

// Follows a chunked body byte by byte: the data it carries (without the framing) and whether its last chunk has
// passed. Bytes after the end are not counted. It reads the framing exactly as the HTTP library that later takes
// the body does, and calls malformed whatever the library would read otherwise or refuse: the library reads a size
// line with strtoul(), which also takes a leading blank, a sign or "0x", so a size line here is hex digits, then
// optional blanks and an extension after ';'; the library ends a body early at a chunk not followed by exactly
// CRLF, and refuses a trailer after the last chunk. A size line (with its extension) longer than kMaxSizeLine is
// refused too: the library holds a line whole, however long.
class ChunkScan {
 public:
  static constexpr size_t kMaxSizeLine = 4096;
  // Takes the next bytes of the body; returns how many were the body's (all, unless its end is among them). The
  // data they carry, without the framing, goes to `on_data` when given.
  size_t feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data = {});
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
  size_t line_ = 0;  // bytes of the size line so far
};

}  // namespace qm
