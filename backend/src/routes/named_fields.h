// The name and description that story and effect-preset bodies carry alike.
#pragma once

#include <optional>
#include <string>

#include "server.h"
#include "ascii_text.h"

namespace qm {

struct NamedFields {
  std::string name;                        // trimmed, never empty
  std::optional<std::string> description;  // trimmed; none when left out or blank
};

// Create and update carry the same fields; a description left out means none (the client omits an empty one).
inline NamedFields read_named_fields(const json& body) {
  NamedFields f;
  f.name = std::string(trim_space(require_string(body, "name")));
  if (f.name.empty()) fail(422, "Field 'name' must not be empty");
  if (auto d = opt_string(body, "description")) {
    std::string t = std::string(trim_space(*d));
    if (!t.empty()) f.description = std::move(t);
  }
  return f;
}

}  // namespace qm
