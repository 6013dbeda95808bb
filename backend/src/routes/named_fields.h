// The name and description that story and effect-preset bodies carry alike.
#pragma once

#include <optional>
#include <string>

#include "server.h"

namespace qm {

struct NamedFields {
  std::string name;                        // trimmed, never empty
  std::optional<std::string> description;  // trimmed; none when left out or blank
};

inline std::string trimmed_text(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Create and update carry the same fields; a description left out means none (the client omits an empty one).
inline NamedFields read_named_fields(const json& body) {
  NamedFields f;
  f.name = trimmed_text(require_string(body, "name"));
  if (f.name.empty()) fail(422, "Field 'name' must not be empty");
  if (auto d = opt_string(body, "description")) {
    std::string t = trimmed_text(*d);
    if (!t.empty()) f.description = std::move(t);
  }
  return f;
}

}  // namespace qm
