/*
 * Turns the sidecar's raw bytes into well-formed UTF-8 text and trims white space.
 * decode_utf8_lossy and is_valid_utf8 both walk the input with valid_sequence, which measures one
 * sequence at a time.
 */
#include "server/text.h"

#include <cstdint>

namespace quillmar::server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 with `bad` set to the number of bytes that
// make up the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view bytes, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and the leads C0, C1 and F5 to FF are one bad byte each.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end of input counts the bytes seen so far as bad.
    if (i + k >= bytes.size()) break;
    std::uint8_t t = b(i + k);
    // Only the first continuation byte has the narrowed range, which rules out overlong forms,
    // surrogates and values past U+10FFFF.
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) break;
  }
  // For E2 82 41: E2 needs two, 82 fits and 41 does not, so k stops at 2, bad is 2, and one
  // replacement covers E2 82 before 41 is read afresh.
  if (k == need + 1) return need + 1;
  bad = k;  // the lead byte and the continuation bytes that fitted
  return 0;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  return trim_end(text.substr(start));
}

}  // namespace quillmar::server
