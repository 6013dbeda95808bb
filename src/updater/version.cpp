/*
 * Parses and orders version strings of the form major.minor.patch with optional pre-release
 * identifiers, following semantic versioning precedence. parse_version strips a leading 'v' and
 * any build metadata after '+', then checks the three numbers and each pre-release identifier.
 * compare_versions orders by the three numbers first, then by pre-release. A release ranks above
 * any of its own pre-releases.
 */
#include "updater/version.h"

#include <cctype>

namespace quillmar::updater {
namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<unsigned long long> number(const std::string& s) {
  // No leading zeros and nothing a 64-bit counter cannot hold.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(s);
}

// Keeps empty pieces: "1..2" gives {"1", "", "2"}, so the part-count and empty-identifier checks
// see them.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

std::optional<Version> parse_version(const std::string& input) {
  std::string text = input;
  // "v2.1.0-rc.1+build.7" becomes core "2.1.0" with pre-release "rc.1". The '+' is cut before the
  // '-' is searched for, so a dash inside build metadata is ignored.
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  if (auto plus = text.find('+'); plus != std::string::npos) text.resize(plus);
  std::string pre;
  if (auto dash = text.find('-'); dash != std::string::npos) {
    pre = text.substr(dash + 1);
    text.resize(dash);
    // A trailing dash, as in "2.1.0-", is refused.
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto& id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      for (char ch : id)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return std::nullopt;
      v.pre.push_back(id);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Both without a pre-release are equal. Otherwise the side without one wins, so 2.1.0 >
  // 2.1.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // All-digit identifiers compare by length, then by text, which orders them as numbers
      // without parsing: "10" > "9".
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: rc.1.1 > rc.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace quillmar::updater
