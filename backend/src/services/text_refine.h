// Deterministic clean-up of a raw dictation transcript. No language model runs in this backend, so the
// refinement switches of the capture settings map onto plain text rules that give the same answer every time.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace qm {

struct RefineOptions {
  bool smart_cleanup = true;       // fillers, stutters, capitalisation, spacing and end punctuation
  bool self_correction = true;     // "… no wait …", "… I mean …", "… scratch that …"
  bool preserve_technical = true;  // identifiers, paths, versions, acronyms pass through untouched
};

// Words the refiner knows as ordinary English. When given, a lower-case word outside it counts as a technical
// term (a tool or product name such as "kubectl") under preserve_technical. May be null.
using Vocabulary = std::unordered_set<std::string>;

std::string refine_transcript(std::string_view raw, const RefineOptions& options,
                              const Vocabulary* vocabulary = nullptr);

// True for tokens shaped like code or jargon: digits, inner capitals, underscores, dots or slashes between
// characters, a scheme ("://"), a leading dash, or an acronym of two or more capitals.
bool looks_technical(std::string_view token);

// Reads a pronunciation dictionary ("word PH ON EMES" per line, alternates written "word(2)") into a set of
// lower-case words. Returns an empty set when the file cannot be read.
Vocabulary load_vocabulary(const std::string& path);

}  // namespace qm
