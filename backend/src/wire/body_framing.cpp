/*
 * Runs ChunkScan's state machine over chunked framing. feed() hands each run of chunk data to the
 * callback in one step and reads the framing one byte at a time, counting the size line's length
 * as it goes. end_size_line() closes a size line: it either starts the chunk's data or, for a zero
 * size, expects the final CRLF. Once the scan is done or malformed, feed stops and returns how
 * many bytes it consumed, so bytes after the body stay with the caller.
 */
#include "body_framing.h"

#include <algorithm>

namespace qm {

namespace {

// Gives the value of a hex digit in either case, or -1 for any other byte; the size states use -1
// to end the digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ChunkScan::end_size_line() {
  line_ = 0;
  // A zero size marks the last chunk: only CRLF may follow it, because a trailer would be refused.
  if (remaining_ == 0) {
    state_ = State::last_cr;
    return;
  }
  // The whole announced size is counted here, before any of its data, so a limit check catches a
  // large chunk at once.
  announced_ += remaining_;
  state_ = State::data;
}

size_t ChunkScan::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::done && state_ != State::malformed) {
    const char c = bytes[i];
    const bool blank = c == ' ' || c == '\t';
    if (state_ == State::data) {
      // Takes the rest of the chunk or of the input, whichever is shorter; for example, with 100
      // chunk bytes left and 10 in the input, it passes 10 and 90 wait for the next feed.
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - i));
      if (on_data) on_data(bytes.substr(i, take));
      remaining_ -= take;
      i += take;
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }
    ++i;
    switch (state_) {
      case State::size_start:
      case State::size:
      case State::size_blank:
      case State::extension:
      case State::size_cr:
        // Counts every byte of the size line, the extension and CR included; the 4097th byte
        // before the LF makes it malformed.
        if (++line_ > kMaxSizeLine) {
          state_ = State::malformed;
          continue;
        }
        break;
      default:
        break;
    }
    switch (state_) {
      case State::size_start:
      case State::size:
        if (int v = hex_value(c); v >= 0) {
          // Sizes beyond any real body saturate instead of wrapping.
          remaining_ = remaining_ > (uint64_t{1} << 56) ? remaining_ : remaining_ * 16 + static_cast<uint64_t>(v);
          state_ = State::size;
          continue;
        }
        // A size line must begin with a hex digit, so a leading blank or sign lands here.
        if (state_ == State::size_start) {
          state_ = State::malformed;
          continue;
        }
        // After at least one digit, a byte that is not hex is read as in size_blank.
        [[fallthrough]];
      case State::size_blank:
        if (c == '\n') {
          end_size_line();
        } else {
          // After the digits only blanks, a ';' opening an extension, or CR may come: "1a ;x"
          // followed by LF passes through size, size_blank and extension, and the LF ends the
          // line.
          state_ = blank       ? State::size_blank
                   : c == ';'  ? State::extension
                   : c == '\r' ? State::size_cr
                               : State::malformed;
        }
        break;
      case State::extension:
        // Extension bytes, CR included, are skipped until the LF.
        if (c == '\n') end_size_line();
        break;
      case State::size_cr:
        if (c == '\n') {
          end_size_line();
        } else {
          state_ = State::malformed;
        }
        break;
      case State::data_cr:
      case State::last_cr:
        // Both chunk data and the last chunk's size line must be followed by exactly CR then LF;
        // the paired states remember which of the two is awaited.
        state_ = c != '\r' ? State::malformed : state_ == State::data_cr ? State::data_lf : State::last_lf;
        break;
      case State::data_lf:
      case State::last_lf:
        // After a data chunk's CRLF the next size line starts; after the last chunk's CRLF the
        // body is done and the loop stops.
        state_ = c != '\n' ? State::malformed : state_ == State::data_lf ? State::size_start : State::done;
        break;
      case State::data:
      case State::done:
      case State::malformed:
        break;
    }
  }
  // Any bytes not consumed here came after the body's end.
  return i;
}

}  // namespace qm
