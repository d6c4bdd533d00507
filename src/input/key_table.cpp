#include "input/key_table.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace veltrun {
namespace {

using Entry = std::pair<std::string_view, VirtualKey>;

constexpr std::array kNamedKeys = {
    Entry{"Enter", VirtualKey::enter},       Entry{"Return", VirtualKey::enter},
    Entry{"Tab", VirtualKey::tab},           Entry{"Backspace", VirtualKey::back},
    Entry{"Escape", VirtualKey::escape},     Entry{"Space", VirtualKey::space},
    Entry{" ", VirtualKey::space},           Entry{"Delete", VirtualKey::del},
    Entry{"Home", VirtualKey::home},         Entry{"End", VirtualKey::end},
    Entry{"PageUp", VirtualKey::page_up},    Entry{"PageDown", VirtualKey::page_down},
    Entry{"ArrowUp", VirtualKey::up},        Entry{"ArrowDown", VirtualKey::down},
    Entry{"ArrowLeft", VirtualKey::left},    Entry{"ArrowRight", VirtualKey::right},
    Entry{"Shift", VirtualKey::shift},       Entry{"Control", VirtualKey::control},
    Entry{"Alt", VirtualKey::alt},           Entry{"Meta", VirtualKey::meta},
    Entry{"CapsLock", VirtualKey::caps_lock},
    Entry{"Insert", VirtualKey::insert},     Entry{"NumLock", VirtualKey::num_lock},
    Entry{"ScrollLock", VirtualKey::scroll_lock}, Entry{"PrintScreen", VirtualKey::print_screen},
    Entry{"Pause", VirtualKey::pause},       Entry{"ContextMenu", VirtualKey::context_menu},
    Entry{"AltGraph", VirtualKey::alt_graph},
    Entry{"MediaPlayPause", VirtualKey::media_play_pause}, Entry{"MediaStop", VirtualKey::media_stop},
    Entry{"MediaTrackNext", VirtualKey::media_next}, Entry{"MediaTrackPrevious", VirtualKey::media_previous},
    Entry{"AudioVolumeMute", VirtualKey::volume_mute}, Entry{"AudioVolumeDown", VirtualKey::volume_down},
    Entry{"AudioVolumeUp", VirtualKey::volume_up},
    Entry{"BrowserBack", VirtualKey::browser_back}, Entry{"BrowserForward", VirtualKey::browser_forward},
    Entry{"BrowserRefresh", VirtualKey::browser_refresh}, Entry{"BrowserStop", VirtualKey::browser_stop},
    Entry{"BrowserSearch", VirtualKey::browser_search}, Entry{"BrowserFavorites", VirtualKey::browser_favorites},
    Entry{"BrowserHome", VirtualKey::browser_home}, Entry{"LaunchMail", VirtualKey::launch_mail},
};

// "F1" to "F24" (the virtual-key codes run on without a gap).
std::optional<VirtualKey> function_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F' || key[1] == '0') return std::nullopt;
  int n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 24) return std::nullopt;
  return static_cast<VirtualKey>(code_of(VirtualKey::f1) + n - 1);
}

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// Bytes of a code point in UTF-8.
std::size_t code_point_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

}  // namespace

std::optional<VirtualKey> input_method_key(std::string_view key, std::string_view code) {
  if (key == "HangulMode" || code == "Lang1") return VirtualKey::hangul;
  if (key == "HanjaMode" || code == "Lang2") return VirtualKey::hanja;
  return std::nullopt;
}

std::optional<VirtualKey> named_key(std::string_view key) {
  for (const auto& [name, vk] : kNamedKeys) {
    if (name == key) return vk;
  }
  return function_key(key);
}

KeyTarget key_target(std::string_view key) {
  if (key.empty()) return VirtualKey::enter;
  if (auto vk = named_key(key)) return *vk;
  // A single character types itself; other names ("Dead", "Unidentified", keys without a
  // virtual key here) press nothing rather than their first letter.
  if (auto c = first_code_point(key); c && code_point_length(*c) == key.size()) return *c;
  return std::monostate{};
}

std::optional<char32_t> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::uint8_t lead = byte_at(text, 0);
  if (lead < 0x80) return char32_t{lead};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;  // smallest value allowed for the length: rejects overlong forms
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte_at(text, i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

}  // namespace veltrun
