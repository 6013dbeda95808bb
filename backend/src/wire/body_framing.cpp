#include "body_framing.h"

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ChunkScan::end_size_line() {
  if (remaining_ == 0) {
    state_ = State::last_cr;
    return;
  }
  announced_ += remaining_;
  state_ = State::data;
}

void ChunkScan::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::done && state_ != State::malformed) {
    const char c = bytes[i];
    const bool blank = c == ' ' || c == '\t';
    if (state_ == State::data) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - i));
      remaining_ -= take;
      i += take;
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }
    ++i;
    switch (state_) {
      case State::size_start:
      case State::size:
        if (int v = hex_value(c); v >= 0) {
          // Sizes beyond any real body saturate instead of wrapping.
          remaining_ = remaining_ > (uint64_t{1} << 56) ? remaining_ : remaining_ * 16 + static_cast<uint64_t>(v);
          state_ = State::size;
          continue;
        }
        if (state_ == State::size_start) {
          state_ = State::malformed;
          continue;
        }
        [[fallthrough]];
      case State::size_blank:
        if (c == '\n') {
          end_size_line();
        } else {
          state_ = blank       ? State::size_blank
                   : c == ';'  ? State::extension
                   : c == '\r' ? State::size_cr
                               : State::malformed;
        }
        break;
      case State::extension:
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
        state_ = c != '\r' ? State::malformed : state_ == State::data_cr ? State::data_lf : State::last_lf;
        break;
      case State::data_lf:
      case State::last_lf:
        state_ = c != '\n' ? State::malformed : state_ == State::data_lf ? State::size_start : State::done;
        break;
      case State::data:
      case State::done:
      case State::malformed:
        break;
    }
  }
}

size_t find_head_end(std::string_view buffer, size_t from) {
  size_t start = from > 3 ? from - 3 : 0;
  size_t at = buffer.find("\r\n\r\n", start);
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

RequestHead parse_head(std::string_view head) {
  RequestHead out;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  if (size_t sp = line.find(' '); sp != std::string_view::npos) {
    out.request.method = std::string(line.substr(0, sp));
    std::string_view target = line.substr(sp + 1);
    if (size_t end = target.find(' '); end != std::string_view::npos) {
      out.request.version = std::string(target.substr(end + 1));
      target = target.substr(0, end);
    }
    out.request.target = std::string(target);
    out.request.path = std::string(target.substr(0, target.find('?')));
  }
  std::string_view coding;
  size_t lengths = 0;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    out.request.headers.emplace(std::string(name), std::string(value));
    if (iequals(name, "Content-Length")) {
      ++lengths;
      uint64_t n = 0;
      bool number = !value.empty() && value.size() <= 18 &&
                    std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
      for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
      out.content_length = number ? std::optional<uint64_t>(n) : std::nullopt;
    } else if (iequals(name, "Transfer-Encoding") && coding.empty()) {
      coding = value;
    } else if (iequals(name, "Expect")) {
      out.expects_continue = iequals(value, "100-continue");
    }
  }
  if (lengths > 1) out.content_length.reset();
  // As the HTTP library frames it: the first Transfer-Encoding, chunked only when it says exactly that.
  if (!coding.empty()) {
    out.chunked = iequals(coding, "chunked");
    out.other_coding = !out.chunked;
  }
  return out;
}

}  // namespace qm
