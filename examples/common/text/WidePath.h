// SPDX-License-Identifier: Apache-2.0
#pragma once

// Between command-line text and the wide paths file protocols take. A wide path is Unicode text:
// UTF-16 on Windows, where wchar_t has 16 bits, UTF-32 elsewhere (the library's convention). The
// samples carry command-line text as UTF-8, whatever the locale (see common/CommandLine.h).

#include <string>

namespace LumerisSample {

/// Returned by `nextCodePoint` for bytes that are not UTF-8.
constexpr char32_t kNotUtf8 = 0xFFFFFFFFu;

/// Decodes the code point at `p` (before `end`) and moves `p` past it. Returns kNotUtf8, moving
/// `p` one byte, for anything but the shortest encoding of a Unicode scalar value: stray or
/// missing continuation bytes, overlong forms (C0 80, E0 80 80, ...), surrogates (U+D800 to
/// U+DFFF) and values past U+10FFFF.
inline char32_t nextCodePoint(const unsigned char*& p, const unsigned char* end) {
  const unsigned lead = *p;
  const int extra = lead < 0x80 ? 0 : lead < 0xC2 ? -1 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  if (extra < 0 || lead > 0xF4 || end - p <= extra) {
    ++p;
    return kNotUtf8;
  }
  char32_t c = extra == 0 ? lead : lead & (0x3Fu >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      ++p;
      return kNotUtf8;
    }
    c = (c << 6) | (p[i] & 0x3Fu);
  }
  const char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
  if (c < shortest[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    ++p;
    return kNotUtf8;
  }
  p += 1 + extra;
  return c;
}

/// Decodes `text` as UTF-8. Returns false, leaving `wide` unspecified, when it is not valid
/// UTF-8 in the sense of `nextCodePoint`.
inline bool widePath(const char* text, std::wstring& wide) {
  wide.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + std::char_traits<char>::length(text);
  while (p < end) {
    const char32_t c = nextCodePoint(p, end);
    if (c == kNotUtf8) {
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

/// `text` fit for one line of a message: control characters and bytes that are not UTF-8 become
/// \xNN escapes.
inline std::string printable(const std::string& text) {
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char* start = p;
    const char32_t c = nextCodePoint(p, end);
    if (c == kNotUtf8 || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      for (; start < p; ++start) {
        static const char kHex[] = "0123456789abcdef";
        shown += "\\x";
        shown += kHex[*start >> 4];
        shown += kHex[*start & 0xF];
      }
    } else {
      shown.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    }
  }
  return shown;
}

} // namespace LumerisSample
