// The one rule by which two names are the same name: equal once their case is folded, for every script, and their
// composed and decomposed spellings alike ("Émile" and "émile", "STRASSE" and "straße"). ICU's full case folding on
// the canonical decomposition, then composed again: Unicode's canonical caseless match.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The folded form of UTF-8 `name` (bytes that are not UTF-8 are folded as U+FFFD): two names are the same name
// exactly when their folded forms are equal.
std::string fold_name(std::string_view name);

}  // namespace qm
