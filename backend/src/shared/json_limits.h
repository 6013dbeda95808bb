// How much JSON the backend and its stdio shim take from outside. Parsing itself is iterative, but copying,
// comparing and printing a value recurse once per level, so a value nested a few ten thousand levels deep ends the
// process on a worker's stack. Nothing the routes or MCP take comes near these bounds; anything beyond them is
// refused before a value is built.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

// Arrays and objects inside each other, counting the outermost: `{}` is 1 level, `{"a":[1]}` 2.
inline constexpr int kMaxJsonDepth = 64;
// Any JSON request body, and any line the stdio shim reads. Uploads are multipart and have their own limit.
inline constexpr size_t kMaxJsonBodyBytes = size_t{4} << 20;

enum class JsonRead { ok, malformed, too_deep, too_large };

struct BoundedJson {
  JsonRead status = JsonRead::malformed;
  nlohmann::json value;  // discarded unless status is ok
};

// The deepest nesting of brackets outside strings, scanning no further than the first point past `limit` (it then
// returns limit + 1). For text the parser accepts, this is the nesting of the value it builds; for text it refuses,
// the prefix it reads before refusing is counted the same way, so a parse never builds deeper than this says.
int json_nesting_depth(std::string_view text, int limit = kMaxJsonDepth);

// Parses `text` unless it is larger than `max_bytes` or nested deeper than kMaxJsonDepth.
BoundedJson parse_bounded_json(std::string_view text, size_t max_bytes = kMaxJsonBodyBytes);

// The refusal texts, one wording for the server's routes, its MCP endpoint and the shim.
std::string too_deep_text();
std::string too_large_text();

}  // namespace qm
