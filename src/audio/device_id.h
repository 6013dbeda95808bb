#pragma once
// The output-device id: the one way the system names an output device. The backend stores these ids and
// playback matches them again in later runs, so an id depends on the device name alone, in every run and locale.
#include <string>

#include "platform/text.h"

namespace quillmar::audio_output {

// "device_" + the name with every U+0020 turned into "_" (other white space stays), then lower-cased by Unicode's
// default mapping, locale independent, with its multi-character mapping of U+0130 and the final-sigma rule.
std::string device_id_for_name(platform::TextService& text, const std::string& name);

}  // namespace quillmar::audio_output
