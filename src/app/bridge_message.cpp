#include "app/bridge_message.h"

#include "app/byte_arrays.h"

#include <array>
#include <cstdint>

namespace quillmar::app {
namespace {

using Json = nlohmann::json;

// Puts the bytes where the page had them: the place must exist and hold the null the script left there.
bool place(Json& message, RawBytes& raw) {
  try {
    Json::json_pointer pointer(raw.pointer);
    if (pointer.empty() || !message.contains(pointer)) return false;
    Json& slot = message.at(pointer);
    if (!slot.is_null()) return false;
    if (raw.bytes) {
      slot = Json::binary(std::move(*raw.bytes));
      return true;
    }
    auto bytes = decode_base64(raw.base64);
    if (!bytes) return false;
    slot = Json::binary(std::move(*bytes));
    return true;
  } catch (const Json::exception&) {
    return false;  // not a JSON pointer, or one that walks through a value that has no such member
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::int8_t v = table[static_cast<unsigned char>(c)];
      if (v < 0) {
        if (!(last && c == '=' && k >= 4 - pad)) return std::nullopt;
        v = 0;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (!(last && pad == 2)) out.push_back(static_cast<std::uint8_t>(group >> 8 & 0xff));
    if (!(last && pad >= 1)) out.push_back(static_cast<std::uint8_t>(group & 0xff));
  }
  return out;
}

BridgeMessage decode_bridge_message(std::string_view text, std::vector<RawBytes> raw) {
  BridgeMessage d;
  // Lists of byte values sent as numbers (older pages do) still come in large messages: those keep them compact.
  Json message = text.size() < kInlineParseLimit ? Json::parse(text, nullptr, false) : parse_message_json(text);
  if (!message.is_object() || !message.value("cmd", Json()).is_string()) return d;
  for (auto& r : raw)
    if (!place(message, r)) return d;
  d.ok = true;
  d.command = message["cmd"].get<std::string>();
  if (message.contains("bytes")) {
    d.bytes_payload = true;
    d.args = Json::object();
  } else if (message.contains("args")) {
    d.args = std::move(message["args"]);
  } else {
    d.args = Json::object();
  }
  return d;
}

}  // namespace quillmar::app
