#pragma once
// Text services that need the system's Unicode tables: the shared logic carries no character database of its own.
#include <memory>
#include <string>

namespace quillmar::platform {

class TextService {
 public:
  virtual ~TextService() = default;
  // Unicode's default lower-case mapping of UTF-8 text, the same in every locale (no Turkish or Lithuanian rules):
  // full mappings (U+0130 becomes "i" + U+0307) and the final-sigma rule (a capital sigma that ends a word of cased
  // letters becomes U+03C2, case-ignorable characters skipped both ways). Text that is not valid UTF-8, or holds a
  // NUL, comes back unchanged.
  virtual std::string to_lower(const std::string& utf8) = 0;
};

}  // namespace quillmar::platform
