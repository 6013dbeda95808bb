#pragma once
// The output-device id: the one way the system names an output device. The backend stores these ids and
// playback matches them again in later runs, so an id depends on the device name alone, in every run and locale.
#include <string>

namespace quillmar::audio_output {

// Every U+0020 becomes "_" (other white space stays), then the Unicode default lower-case mapping, locale
// independent, with its multi-character mapping of U+0130 and the final-sigma rule.
std::string unicode_lowercase(const std::string& utf8);
// "device_" + the rule above.
std::string device_id_for_name(const std::string& name);

}  // namespace quillmar::audio_output
