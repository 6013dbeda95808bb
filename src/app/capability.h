#pragma once
// Who may call what: the page origins that reach the bridge at all, and the capability check of plug-in
// commands ("plugin:<name>|<command>").
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"

namespace quillmar::app {

inline constexpr const char* kAppScheme = "quillmar";
inline constexpr const char* kAppOrigin = "quillmar://localhost";

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::optional<int> port;
  std::string path;    // from the first "/" after the authority, query and fragment removed
};

// A small parser for absolute hierarchical URLs; URLs with user info are refused (nullopt).
std::optional<UrlParts> parse_url(const std::string& url);

// "scheme://host[:port]" of a URL, or an empty text when it has none.
std::string url_origin(const std::string& url);

// Whether a page at `url` may use the bridge: the app's own pages, and in development builds the pages of the
// development server `dev_url` (same scheme, host and port).
bool bridge_origin_allowed(const std::string& url, const std::optional<std::string>& dev_url);

// Matches a remote-URL pattern of a capability such as "http://localhost:*" (scheme and host exact, "*" for
// any port; a path in the pattern may end in "*").
bool url_matches_pattern(const std::string& url, const std::string& pattern);

// The capability check of one plug-in command for a page in a window.
bool plugin_command_allowed(const std::vector<Capability>& capabilities, const std::string& command,
                            const std::string& window_label, const std::string& page_url);

}  // namespace quillmar::app
