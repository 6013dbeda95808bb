/*
 * Builds the output-device id by replacing each space with an underscore and then lower-casing
 * through the text service.
 */
#include "audio/device_id.h"

namespace quillmar::audio_output {

std::string device_id_for_name(platform::TextService& text, const std::string& name) {
  std::string spaced = name;
  for (char& ch : spaced)
    if (ch == ' ') ch = '_';
  return "device_" + text.to_lower(spaced);
}

}  // namespace quillmar::audio_output
