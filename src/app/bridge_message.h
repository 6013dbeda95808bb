#pragma once
// One message from a page's bridge script, decoded: JSON text of {cmd, args} (or {cmd, bytes} for a binary
// payload) plus the byte arrays the page sent beside it (as Base64 text, or, large ones, posted on their own).
// Each of those stands in the JSON text as null at its JSON pointer and is put back there as a binary value, which
// argument decoders read exactly as the list of numbers it stands for (app/args.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmar::app {

// Messages at least this long hold the event loop too long: the shell decodes them on its runtime, in order.
inline constexpr std::size_t kInlineParseLimit = 256 * 1024;

struct RawBytes {
  std::string pointer;  // JSON pointer into the message, e.g. "/args/audioData"
  std::string base64;   // the bytes, standard alphabet with padding
  // A large array comes as bodies posted on their own (app/bridge_uploads.h): the message names its parts by these
  // ids, in order, and the shell fills in `bytes` from them, used instead of base64.
  std::vector<std::string> upload;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Decodes standard Base64 with padding; nullopt for anything else (other characters, bad length or padding).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

struct BridgeMessage {
  bool ok = false;  // false: not a message the bridge script sends
  std::string command;
  nlohmann::json args;
  bool bytes_payload = false;  // the page sent raw bytes instead of an arguments object
};

BridgeMessage decode_bridge_message(std::string_view text, std::vector<RawBytes> raw = {});

}  // namespace quillmar::app
