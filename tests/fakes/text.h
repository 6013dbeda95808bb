#pragma once
// Lower-casing by the same rule as the real text service (full mappings, final sigma, invalid text unchanged), over
// a small character table: Basic Latin, Latin-1, the Greek and Cyrillic letters and the few others the tests name.
// A character outside the table has no case and is no case-ignorable mark; it is kept as it is.
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace quillmar::fakes {

class FakeText : public platform::TextService {
 public:
  std::string to_lower(const std::string& utf8) override {
    auto text = decode(utf8);
    if (!text) return utf8;
    std::string out;
    for (std::size_t i = 0; i < text->size(); ++i) {
      const char32_t c = (*text)[i];
      if (c == 0x0130) {
        encode(out, U'i');
        encode(out, 0x0307);
      } else if (c == 0x03A3) {
        encode(out, final_sigma(*text, i) ? 0x03C2 : 0x03C3);
      } else {
        encode(out, lower(c).value_or(c));
      }
    }
    return out;
  }

  // The simple lower-case mapping, for the characters of the table that have one.
  static std::optional<char32_t> lower(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 0x20;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 0x20;
    if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
    if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
    if (c == 0x01C4 || c == 0x01C5) return char32_t{0x01C6};  // DŽ and the title-case Dž
    if (c == 0x1E9E) return char32_t{0x00DF};                  // capital sharp s
    return std::nullopt;
  }

  static bool is_cased(char32_t c) {
    if (lower(c) || c == 0x0130) return true;
    return (c >= U'a' && c <= U'z') || c == 0x00B5 ||
           (c >= 0x00DF && c <= 0x00FF && c != 0x00F7) || (c >= 0x03AC && c <= 0x03CE) ||
           (c >= 0x0430 && c <= 0x045F) || c == 0x01C6;
  }

  // Marks, format characters, modifier letters and symbols of the table, and the word-inner punctuation.
  static bool is_case_ignorable(char32_t c) {
    if (c >= 0x0300 && c <= 0x036F) return true;  // combining marks
    if (c >= 0x02B0 && c <= 0x02FF) return true;  // modifier letters and symbols
    if (c >= 0x200B && c <= 0x200F) return true;  // zero-width format characters
    switch (c) {
      case 0x0027: case 0x002E: case 0x003A: case 0x005E: case 0x0060: case 0x00A8: case 0x00AD: case 0x00AF:
      case 0x00B4: case 0x00B7: case 0x00B8: case 0x0384: case 0x0385: case 0x0387: case 0x2018: case 0x2019:
      case 0x2024: case 0x2027: case 0x30FC:
        return true;
      default:
        return false;
    }
  }

 private:
  static bool final_sigma(const std::vector<char32_t>& text, std::size_t at) {
    bool cased_before = false;
    for (std::size_t i = at; i-- > 0;) {
      if (is_case_ignorable(text[i])) continue;
      cased_before = is_cased(text[i]);
      break;
    }
    if (!cased_before) return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (is_case_ignorable(text[i])) continue;
      return !is_cased(text[i]);
    }
    return true;
  }

  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no NUL.
  static std::optional<std::vector<char32_t>> decode(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return std::nullopt;
      char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (t & 0x3F);
      }
      static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      if (c == 0 || c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
      out.push_back(c);
      i += n;
    }
    return out;
  }

  static void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
};

}  // namespace quillmar::fakes
