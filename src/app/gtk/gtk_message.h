#pragma once
// What the page posts to the bridge's message handler, read from its JavaScript values: the text properties of a
// message and the byte arrays it carries beside its text.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "app/bridge_message.h"

namespace quillmar::app {

// The property `name` of a message object as text, or nullopt when it is absent or no string.
std::optional<std::string> string_property(JSCValue* object, const char* name);

// The byte arrays a message carries beside its text (`bytes`, with their places in `paths`): each a Base64 text,
// or {upload: [id, ...]} for one posted on its own, in parts. nullopt when the two lists do not match up or an entry
// is neither, an empty list when the message has none.
std::optional<std::vector<RawBytes>> raw_bytes(JSCValue* message);

}  // namespace quillmar::app
