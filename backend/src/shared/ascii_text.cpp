/*
 * Trims and case-folds ASCII text. Only the bytes 'A' to 'Z' are ever folded, and only space, tab,
 * CR and LF are trimmed, so every other byte, UTF-8 included, passes through unchanged.
 */
#include "ascii_text.h"

namespace qm {

namespace {

// Text made only of dropped characters gives an empty view. The result points into `text` and is
// valid only while that text lives.
std::string_view trim_of(std::string_view text, std::string_view drop) {
  const size_t first = text.find_first_not_of(drop);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(drop) - first + 1);
}

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_blanks(std::string_view text) { return trim_of(text, " \t"); }

std::string_view trim_space(std::string_view text) { return trim_of(text, " \t\r\n"); }

std::string_view trim_space_front(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Folding never changes the length, so a size mismatch settles the answer at once.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

}  // namespace qm
