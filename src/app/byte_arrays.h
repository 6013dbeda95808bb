#pragma once
// Large lists of byte values in bridge messages. A recording reaches the shell as a JSON array of numbers
// (`[82,73,70,70,...]`); as ten million JSON values it costs seconds to parse and hundreds of MB to hold. Large
// messages are therefore parsed so that a long array made only of integers 0..255 becomes one compact binary
// value holding the bytes. Everything else parses exactly as `Json::parse` does.
//
// The compact value is the shell's own shortcut and must never show: argument decoders that read it say so
// (ArgDecoder<T>::reads_byte_arrays), every other reader gets the value with the arrays expanded back into
// numbers (expand_byte_arrays), and JSON text made from such a value has numbers where the page sent numbers.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmar::app {

// Arrays with fewer elements stay ordinary arrays: the compact form only pays off for large ones.
inline constexpr std::size_t kCompactByteArrayMin = 1024;

// Parses like `Json::parse(text, nullptr, false)` (a discarded value for text that is not JSON), except that an
// array of at least kCompactByteArrayMin elements, each written as a plain integer 0..255, becomes a binary value.
nlohmann::json parse_message_json(std::string_view text);

// True when `value` is or holds a compact byte array.
bool holds_byte_arrays(const nlohmann::json& value);
// Turns every compact byte array in `value` back into an array of numbers, as the page sent it.
void expand_byte_arrays(nlohmann::json& value);

}  // namespace quillmar::app
