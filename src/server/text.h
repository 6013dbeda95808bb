#pragma once
// Small text helpers of the supervisor: the sidecar writes bytes, the web interface and the logs get text.
#include <string>
#include <string_view>

namespace quillmar::server {

// Decodes bytes as UTF-8, each invalid sequence replaced with U+FFFD (one per maximal invalid subpart).
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The text without the white space at its end (blanks, tabs, CR, LF, VT, FF).
std::string trim_end(std::string_view text);
std::string trim(std::string_view text);

}  // namespace quillmar::server
