// The decoder's names for JSON values, worded as the web interface has always received them.
#include "app/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillmar::app {
namespace {


// Shortest round-trip text without an exponent, always with a decimal point ("1.0", "1.5", "-0.25").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// A string the way the messages quote it: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quoted(value.get<std::string>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "sequence";  // a compact list of byte values
    case nlohmann::json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

Error invalid_type(const nlohmann::json& found, const std::string& expected) {
  return Error{"invalid type: " + describe_json_value(found) + ", expected " + expected};
}

Error invalid_value(const nlohmann::json& found, const std::string& expected) {
  return Error{"invalid value: " + describe_json_value(found) + ", expected " + expected};
}

}  // namespace quillmar::app
