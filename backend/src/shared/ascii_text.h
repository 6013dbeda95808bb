// Small helpers for ASCII text the server reads: header values, names, fields a client typed. Bytes outside ASCII
// are left as they are (never lower-cased or trimmed), so UTF-8 text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Without the blanks (spaces and tabs) at either end: HTTP's optional whitespace around a header value.
std::string_view trim_blanks(std::string_view text);
// Without blanks and line ends at either end: a field a person typed.
std::string_view trim_space(std::string_view text);
// Without blanks and line ends at its start.
std::string_view trim_space_front(std::string_view text);
// ASCII letters lower-cased.
std::string lower(std::string_view text);
// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace qm
