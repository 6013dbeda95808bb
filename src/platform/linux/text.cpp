#include <glib.h>

#include <vector>

#include "platform/linux/platform.h"
#include "platform/text.h"

namespace quillmar::platform::linux_impl {
namespace {

constexpr gunichar kCapitalSigma = 0x03A3;
constexpr gunichar kSmallSigma = 0x03C3;
constexpr gunichar kFinalSigma = 0x03C2;
constexpr gunichar kCapitalIWithDot = 0x0130;
constexpr gunichar kCombiningDotAbove = 0x0307;

bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

// Unicode's Case_Ignorable: marks, format characters, modifier letters and symbols, and the word-break
// MidLetter / MidNumLet / Single_Quote characters.
bool is_case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Final_Sigma: preceded by a cased letter and not followed by one, case-ignorable characters skipped both ways.
bool sigma_is_final(const std::vector<gunichar>& text, std::size_t at) {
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

void append_utf8(std::string& out, gunichar c) {
  char buf[6];
  int n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string lower_case(const std::string& utf8) {
  // Invalid UTF-8 would make the walk below undefined: keep such bytes as they are (U+FFFD in their place
  // would make different texts read the same).
  if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) return utf8;
  std::vector<gunichar> text;
  for (const char* p = utf8.data(); p < utf8.data() + utf8.size(); p = g_utf8_next_char(p))
    text.push_back(g_utf8_get_char(p));

  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    gunichar c = text[i];
    if (c == kCapitalIWithDot) {
      append_utf8(out, 'i');
      append_utf8(out, kCombiningDotAbove);
    } else if (c == kCapitalSigma) {
      append_utf8(out, sigma_is_final(text, i) ? kFinalSigma : kSmallSigma);
    } else {
      // g_unichar_tolower is a plain table look-up: no locale (Turkish or Lithuanian rules) is applied.
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

class GlibText : public TextService {
 public:
  std::string to_lower(const std::string& utf8) override { return lower_case(utf8); }
};

}  // namespace

std::shared_ptr<TextService> make_text_service() { return std::make_shared<GlibText>(); }

}  // namespace quillmar::platform::linux_impl
