#pragma once
// X keysyms to the virtual-key numbers the chords are written in.
#include <cstdint>

namespace quillmar::platform::x11 {
std::uint16_t keysym_to_vk(unsigned long keysym);
}
