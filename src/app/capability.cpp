/*
 * Parses absolute URLs into lower-cased scheme and host, a port and a path, and uses them to
 * decide which pages reach the bridge and which plug-in commands a page may call. parse_url feeds
 * url_origin, which bridge_origin_allowed and plugin_command_allowed compare with kAppOrigin;
 * url_matches_pattern checks a capability's remote-URL patterns, using glob_match for the path. A
 * URL that does not parse yields an empty origin and matches no pattern.
 */
#include "app/capability.h"

#include <algorithm>
#include <cctype>

namespace quillmar::app {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<int> default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Backtracks to the last '*': `star` is its position and `mark` where its match began; on a
// mismatch the star takes one more character. Example: "/a/b" against "/a*" matches "/a", lets the
// star take "/b", and succeeds because the pattern is used up.
bool glob_match(const std::string& text, const std::string& pattern) {
  // '*' matches any run of characters; nothing else is special.
  std::size_t t = 0, p = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  auto colon = url.find("://");
  // A missing "://" or an empty scheme is refused.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  for (char c : parts.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  auto rest = url.substr(colon + 3);
  // The authority ends at the first '/', '?' or '#', so a query straight after the host leaves the
  // path as "/".
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  if (authority.empty()) return std::nullopt;
  std::string host = authority;
  // A bracketed host keeps its brackets, and only ":port" may follow the ']'.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      authority = host + after;
    }
  }
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string::npos && (authority.front() != '[' || port_colon > authority.find(']'))) {
    host = authority.substr(0, port_colon);
    auto port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      // At most five digits keeps std::stoi in range before the 65535 check; an empty port text
      // leaves the port to the default.
      if (port_text.size() > 5) return std::nullopt;
      for (char c : port_text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      int port = std::stoi(port_text);
      if (port > 65535) return std::nullopt;
      parts.port = port;
    }
  }
  parts.host = lower(host);
  // Only http and https get a default port; other schemes without one keep nullopt.
  if (!parts.port) parts.port = default_port(parts.scheme);
  auto q = tail.find_first_of("?#");
  parts.path = tail.substr(0, q);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string url_origin(const std::string& url) {
  auto parts = parse_url(url);
  if (!parts) return "";
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port && parts->port != default_port(parts->scheme)) origin += ":" + std::to_string(*parts->port);
  return origin;
}

bool bridge_origin_allowed(const std::string& url, const std::optional<std::string>& dev_url) {
  auto origin = url_origin(url);
  if (origin.empty()) return false;
  if (origin == kAppOrigin) return true;
  return dev_url && origin == url_origin(*dev_url);
}

bool url_matches_pattern(const std::string& url, const std::string& pattern) {
  auto u = parse_url(url);
  if (!u) return false;
  auto scheme_end = pattern.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string p_scheme = lower(pattern.substr(0, scheme_end));
  std::string rest = pattern.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string p_authority = rest.substr(0, slash);
  // A pattern without a path matches every path.
  std::string p_path = slash == std::string::npos ? "*" : rest.substr(slash);
  std::string p_host = p_authority, p_port;
  auto c = p_authority.rfind(':');
  if (c != std::string::npos) {
    p_host = p_authority.substr(0, c);
    p_port = p_authority.substr(c + 1);
  }
  if (u->scheme != p_scheme || u->host != lower(p_host)) return false;
  // A pattern without a port accepts only the scheme's default port, or no port for other schemes.
  if (p_port.empty()) {
    if (u->port != default_port(u->scheme)) return false;
  } else if (p_port != "*") {
    if (!u->port || std::to_string(*u->port) != p_port) return false;
  }
  return glob_match(u->path, p_path);
}

bool plugin_command_allowed(const std::vector<Capability>& capabilities, const std::string& command,
                            const std::string& window_label, const std::string& page_url) {
  // Pages of the app's own origin skip the remote-URL patterns; a capability still has to grant
  // the command and list the window.
  const bool embedded = url_origin(page_url) == kAppOrigin;
  for (const auto& cap : capabilities) {
    if (!cap.permissions.count(command)) continue;
    if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) continue;
    if (embedded) return true;
    for (const auto& pattern : cap.remote_urls)
      if (url_matches_pattern(page_url, pattern)) return true;
  }
  return false;
}

}  // namespace quillmar::app
