#include "input/keysyms_linux.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

namespace veltrun {

std::uint32_t keysym_of(VirtualKey key) {
  const auto code = code_of(key);
  if (code >= code_of(VirtualKey::f1) && code <= code_of(VirtualKey::f24)) {
    return XKB_KEY_F1 + (code - code_of(VirtualKey::f1));
  }
  switch (key) {
    case VirtualKey::back: return XKB_KEY_BackSpace;
    case VirtualKey::tab: return XKB_KEY_Tab;
    case VirtualKey::enter: return XKB_KEY_Return;
    case VirtualKey::shift: return XKB_KEY_Shift_L;
    case VirtualKey::control: return XKB_KEY_Control_L;
    case VirtualKey::alt: return XKB_KEY_Alt_L;
    case VirtualKey::caps_lock: return XKB_KEY_Caps_Lock;
    case VirtualKey::hangul: return XKB_KEY_Hangul;
    case VirtualKey::hanja: return XKB_KEY_Hangul_Hanja;
    case VirtualKey::escape: return XKB_KEY_Escape;
    case VirtualKey::space: return XKB_KEY_space;
    case VirtualKey::page_up: return XKB_KEY_Prior;
    case VirtualKey::page_down: return XKB_KEY_Next;
    case VirtualKey::end: return XKB_KEY_End;
    case VirtualKey::home: return XKB_KEY_Home;
    case VirtualKey::left: return XKB_KEY_Left;
    case VirtualKey::up: return XKB_KEY_Up;
    case VirtualKey::right: return XKB_KEY_Right;
    case VirtualKey::down: return XKB_KEY_Down;
    case VirtualKey::del: return XKB_KEY_Delete;
    case VirtualKey::meta: return XKB_KEY_Super_L;
    case VirtualKey::pause: return XKB_KEY_Pause;
    case VirtualKey::print_screen: return XKB_KEY_Print;
    case VirtualKey::insert: return XKB_KEY_Insert;
    case VirtualKey::context_menu: return XKB_KEY_Menu;
    case VirtualKey::num_lock: return XKB_KEY_Num_Lock;
    case VirtualKey::scroll_lock: return XKB_KEY_Scroll_Lock;
    case VirtualKey::alt_graph: return XKB_KEY_ISO_Level3_Shift;
    case VirtualKey::browser_back: return XKB_KEY_XF86Back;
    case VirtualKey::browser_forward: return XKB_KEY_XF86Forward;
    case VirtualKey::browser_refresh: return XKB_KEY_XF86Reload;
    case VirtualKey::browser_stop: return XKB_KEY_XF86Stop;
    case VirtualKey::browser_search: return XKB_KEY_XF86Search;
    case VirtualKey::browser_favorites: return XKB_KEY_XF86Favorites;
    case VirtualKey::browser_home: return XKB_KEY_XF86HomePage;
    case VirtualKey::volume_mute: return XKB_KEY_XF86AudioMute;
    case VirtualKey::volume_down: return XKB_KEY_XF86AudioLowerVolume;
    case VirtualKey::volume_up: return XKB_KEY_XF86AudioRaiseVolume;
    case VirtualKey::media_next: return XKB_KEY_XF86AudioNext;
    case VirtualKey::media_previous: return XKB_KEY_XF86AudioPrev;
    case VirtualKey::media_stop: return XKB_KEY_XF86AudioStop;
    case VirtualKey::media_play_pause: return XKB_KEY_XF86AudioPlay;
    case VirtualKey::launch_mail: return XKB_KEY_XF86Mail;
    default: return XKB_KEY_NoSymbol;
  }
}

std::uint32_t keysym_of_character(char32_t character) {
  if (character == 0) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(character));
}

}  // namespace veltrun
