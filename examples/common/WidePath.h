#pragma once

// Between command-line text and the wide paths file protocols take. The library's convention
// outside Windows is that a wide path is Unicode text (UTF-32), so UTF-8 text is decoded as UTF-8
// whatever the locale.

#include <string>

namespace LumerisSample {

/// Decodes `text` as UTF-8. Returns false when it is not valid UTF-8.
inline bool widePath(const char* text, std::wstring& wide) {
  wide.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned lead = *p++;
    int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || lead > 0xF4) {
      return false;
    }
    char32_t c = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (; extra > 0; --extra, ++p) {
      if ((*p & 0xC0) != 0x80) {
        return false;
      }
      c = (c << 6) | (*p & 0x3Fu);
    }
    wide += static_cast<wchar_t>(c);
  }
  return true;
}

/// Encodes a wide path (UTF-32 outside Windows, UTF-16 there) as UTF-8 text.
inline std::string utf8Path(const std::wstring& wide) {
  std::string text;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    auto c = static_cast<char32_t>(wide[i]);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

} // namespace LumerisSample
