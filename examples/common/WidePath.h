#pragma once

// Between command-line text and the wide paths file protocols take. A wide path is Unicode text:
// UTF-16 on Windows, where wchar_t has 16 bits, UTF-32 elsewhere (the library's convention). The
// samples carry command-line text as UTF-8, whatever the locale (see common/CommandLine.h).

#include <string>

namespace LumerisSample {

/// Decodes `text` as UTF-8 into UTF-16 (Windows) or UTF-32 text. Returns false when it is not
/// UTF-8: a bad or missing continuation byte, an overlong form, beyond U+10FFFF. Encoded
/// surrogates are taken, so that every Windows name, unpaired surrogates included, comes back
/// from utf8Path unchanged.
inline bool widePath(const char* text, std::wstring& wide) {
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000}; // by continuation bytes
  wide.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned lead = *p++;
    int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || lead > 0xF4) {
      return false;
    }
    const int length = extra;
    char32_t c = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (; extra > 0; --extra, ++p) {
      if ((*p & 0xC0) != 0x80) {
        return false;
      }
      c = (c << 6) | (*p & 0x3Fu);
    }
    if (c < kSmallest[length] || c > 0x10FFFF) {
      return false;
    }
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      // Beyond the 16 bits of a wchar_t: a surrogate pair.
      wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(c);
    }
  }
  return true;
}

/// Encodes a wide path (UTF-32 outside Windows, UTF-16 there) as UTF-8 text; an unpaired
/// surrogate is encoded as if it were a code point.
inline std::string utf8Path(const std::wstring& wide) {
  std::string text;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    auto c = static_cast<char32_t>(wide[i]);
    const auto next = i + 1 < wide.size() ? static_cast<char32_t>(wide[i + 1]) : 0;
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++i;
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
