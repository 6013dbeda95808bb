#pragma once
// The JSON text of what the shell sends to pages (command answers, event payloads). The app's JSON values keep
// their object keys sorted; the records listed in wire_json.cpp go out in their fields' own order instead, as the
// web interface and other callers read them. Text that is not valid UTF-8 is replaced rather than failing the
// whole message (texts from child processes may hold such bytes).
#include <string>

#include <nlohmann/json.hpp>

namespace quillmar::app {

std::string wire_json(const nlohmann::json& value);

}  // namespace quillmar::app
