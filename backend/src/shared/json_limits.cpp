/*
 * Refuses JSON text that is too large or nested too deep before nlohmann's parser sees it. Depth
 * comes from a cheap bracket count that skips string contents. The file also gives the matching
 * refusal wordings.
 */
#include "json_limits.h"

#include <string>

namespace qm {

int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Stops as soon as the limit is passed, so a huge, deep text costs only its prefix. With
          // limit 64, the 65th nested opener returns 65.
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers make the text malformed; the parser refuses it at that point.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

BoundedJson parse_bounded_json(std::string_view text, size_t max_bytes) {
  BoundedJson out;
  if (text.size() > max_bytes) {
    out.status = JsonRead::too_large;
    return out;
  }
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    out.status = JsonRead::too_deep;
    return out;
  }
  // Parses without throwing: bad text yields a discarded value, which is reported as malformed.
  out.value = nlohmann::json::parse(text, nullptr, false);
  out.status = out.value.is_discarded() ? JsonRead::malformed : JsonRead::ok;
  return out;
}

std::string too_deep_text() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::string too_large_text() {
  return "JSON body larger than " + std::to_string(kMaxJsonBodyBytes >> 20) + " MiB";
}

}  // namespace qm
