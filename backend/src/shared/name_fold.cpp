/*
 * Folds a name with ICU: UTF-8 into UTF-16, canonical decomposition, full default case folding,
 * recomposition, and back to UTF-8.
 */
#include "name_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace qm {

std::string fold_name(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  if (U_SUCCESS(status)) text = nfd->normalize(text, status);
  // Folding runs even if a normalizer lookup failed, so case is still folded.
  text.foldCase(U_FOLD_CASE_DEFAULT);
  if (U_SUCCESS(status)) text = nfc->normalize(text, status);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace qm
