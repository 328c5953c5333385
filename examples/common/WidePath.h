#pragma once

// Command-line text to the wide path a file protocol takes. The library's convention outside
// Windows is that a wide path is Unicode text (UTF-32), so a UTF-8 argument is decoded as UTF-8
// whatever the locale; on Windows the argument is taken as it comes.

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

} // namespace LumerisSample
