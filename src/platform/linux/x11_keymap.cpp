/*
 * Turns an X keysym into a virtual-key number. Letters, digits, function keys and keypad digits
 * form contiguous keysym ranges and are mapped by offset. The remaining keys are matched one by
 * one, and any keysym not listed gives 0.
 */
#include "platform/linux/x11_keymap.h"

#include <X11/keysym.h>

namespace quillmar::platform::x11 {

std::uint16_t keysym_to_vk(unsigned long ks) {
  // Both cases map to the same code: XK_c and XK_C are 2 past their range start, giving 0x41 + 2 =
  // 0x43.
  if (ks >= XK_a && ks <= XK_z) return static_cast<std::uint16_t>(0x41 + (ks - XK_a));
  if (ks >= XK_A && ks <= XK_Z) return static_cast<std::uint16_t>(0x41 + (ks - XK_A));
  if (ks >= XK_0 && ks <= XK_9) return static_cast<std::uint16_t>(0x30 + (ks - XK_0));
  // F5 is 4 past XK_F1, giving 0x70 + 4 = 0x74.
  if (ks >= XK_F1 && ks <= XK_F24) return static_cast<std::uint16_t>(0x70 + (ks - XK_F1));
  // Only the keypad digit keysyms are covered; keypad navigation keysyms such as XK_KP_Home are
  // not listed and give 0.
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<std::uint16_t>(0x60 + (ks - XK_KP_0));
  switch (ks) {
    case XK_Shift_L: return 0xA0;
    case XK_Shift_R: return 0xA1;
    case XK_Control_L: return 0xA2;
    case XK_Control_R: return 0xA3;
    case XK_Alt_L: case XK_Meta_L: return 0xA4;
    // AltGr (ISO_Level3_Shift) and Mode_switch report as the right-hand Alt code.
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: case XK_Mode_switch: return 0xA5;
    // Super and Hyper on the same side share one code.
    case XK_Super_L: case XK_Hyper_L: return 0x5B;
    case XK_Super_R: case XK_Hyper_R: return 0x5C;
    case XK_Menu: return 0x5D;
    case XK_Up: return 0x26;
    case XK_Down: return 0x28;
    case XK_Left: return 0x25;
    case XK_Right: return 0x27;
    case XK_Home: return 0x24;
    case XK_End: return 0x23;
    case XK_Prior: return 0x21;
    case XK_Next: return 0x22;
    case XK_Insert: return 0x2D;
    case XK_Delete: return 0x2E;
    case XK_Escape: return 0x1B;
    // Shift+Tab arrives as XK_ISO_Left_Tab and is folded into plain Tab.
    case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
    case XK_Caps_Lock: return 0x14;
    case XK_space: return 0x20;
    // Keypad Enter shares the main Enter code, while the keypad arithmetic keys below get codes of
    // their own.
    case XK_Return: case XK_KP_Enter: return 0x0D;
    case XK_BackSpace: return 0x08;
    // Only the unshifted punctuation keysyms are listed; shifted ones such as XK_colon or XK_plus
    // give 0.
    case XK_grave: return 0xC0;
    case XK_minus: return 0xBD;
    case XK_equal: return 0xBB;
    case XK_bracketleft: return 0xDB;
    case XK_bracketright: return 0xDD;
    case XK_backslash: return 0xDC;
    case XK_semicolon: return 0xBA;
    case XK_apostrophe: return 0xDE;
    case XK_comma: return 0xBC;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_less: return 0xE2;
    case XK_KP_Multiply: return 0x6A;
    case XK_KP_Add: return 0x6B;
    case XK_KP_Subtract: return 0x6D;
    case XK_KP_Decimal: return 0x6E;
    case XK_KP_Divide: return 0x6F;
    case XK_Num_Lock: return 0x90;
    case XK_Scroll_Lock: return 0x91;
    case XK_Pause: return 0x13;
    case XK_Print: return 0x2C;
    default: return 0;
  }
}

}  // namespace quillmar::platform::x11
