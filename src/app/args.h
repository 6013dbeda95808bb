#pragma once
// Decoding of command arguments from JSON, answering the decoder's messages the web interface expects:
// "invalid type: {found}, expected {expected}" and "invalid value: {found}, expected {expected}".
// Add a specialisation of ArgDecoder<T> for another argument type.
//
// Large messages carry long lists of byte values in compact form (app/byte_arrays.h). A decoder that reads that
// form declares `static constexpr bool reads_byte_arrays = true` and must decode it exactly as it decodes the
// same list of numbers; a decoder without the flag is handed the value with the lists expanded back to numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/byte_arrays.h"
#include "app/result.h"

namespace quillmar::app {

// How a JSON value is named in decoder messages: null, boolean `true`, integer `-1`, floating point `1.5`,
// string "x", sequence (a compact byte array too: the page sent a list), map.
std::string describe_json_value(const nlohmann::json& value);
// A text in double quotes with quotes, backslashes and control characters escaped, as the messages show texts.
std::string quoted(const std::string& text);
Error invalid_type(const nlohmann::json& found, const std::string& expected);
Error invalid_value(const nlohmann::json& found, const std::string& expected);

template <class T>
struct ArgDecoder;  // static constexpr bool optional; static Result<T> decode(const nlohmann::json&);

template <class T, class = void>
inline constexpr bool reads_byte_arrays_v = false;
template <class T>
inline constexpr bool reads_byte_arrays_v<T, std::void_t<decltype(ArgDecoder<T>::reads_byte_arrays)>> =
    ArgDecoder<T>::reads_byte_arrays;

template <>
struct ArgDecoder<bool> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = true;
  static Result<bool> decode(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(v, "a boolean");
  }
};

template <>
struct ArgDecoder<std::string> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = true;
  static Result<std::string> decode(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return invalid_type(v, "a string");
  }
};

namespace detail {
template <class U>
Result<U> decode_unsigned(const nlohmann::json& v, const char* name) {
  // A JSON value built in C++ from a plain int is a signed number even when it is positive.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(static_cast<U>(-1))) return invalid_value(v, name);
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) return invalid_value(v, name);  // negative
  return invalid_type(v, name);
}
}  // namespace detail

template <>
struct ArgDecoder<std::uint32_t> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = true;
  static Result<std::uint32_t> decode(const nlohmann::json& v) { return detail::decode_unsigned<std::uint32_t>(v, "u32"); }
};

template <>
struct ArgDecoder<std::uint64_t> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = true;
  static Result<std::uint64_t> decode(const nlohmann::json& v) { return detail::decode_unsigned<std::uint64_t>(v, "u64"); }
};

template <>
struct ArgDecoder<std::uint8_t> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = true;
  static Result<std::uint8_t> decode(const nlohmann::json& v) { return detail::decode_unsigned<std::uint8_t>(v, "u8"); }
};

// Any value as the page sent it (byte arrays as numbers); an absent key is null. For values a command reads
// loosely (an options map, an event's payload).
template <>
struct ArgDecoder<nlohmann::json> {
  static constexpr bool optional = true;
  static Result<nlohmann::json> decode(const nlohmann::json& v) { return v; }
};

// Absent key or null: none. Anything else decodes as T.
template <class T>
struct ArgDecoder<std::optional<T>> {
  static constexpr bool optional = true;
  static constexpr bool reads_byte_arrays = reads_byte_arrays_v<T>;
  static Result<std::optional<T>> decode(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ArgDecoder<T>::decode(v);
    if (!inner) return inner.error();
    return std::optional<T>(std::move(inner).value());
  }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = reads_byte_arrays_v<T>;
  static Result<std::vector<T>> decode(const nlohmann::json& v) {
    if (v.is_binary()) return decode_bytes(v.get_binary());
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto d = ArgDecoder<T>::decode(item);
      if (!d) return d.error();
      out.push_back(std::move(d).value());
    }
    return out;
  }

 private:
  // Each element is the number the page sent: the same decoder, the same first failure.
  static Result<std::vector<T>> decode_bytes(const nlohmann::json::binary_t& bytes) {
    if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                  std::is_same_v<T, std::uint64_t>) {
      return std::vector<T>(bytes.begin(), bytes.end());  // every byte value is in range
    } else {
      std::vector<T> out;
      out.reserve(bytes.size());
      for (std::uint8_t b : bytes) {
        auto d = ArgDecoder<T>::decode(nlohmann::json(static_cast<std::uint64_t>(b)));
        if (!d) return d.error();
        out.push_back(std::move(d).value());
      }
      return out;
    }
  }
};

}  // namespace quillmar::app
