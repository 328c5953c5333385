// SPDX-License-Identifier: Apache-2.0
// Command-line text to wide paths and back, against the compiler's own UTF-8 and wide literals
// (UTF-16 with surrogate pairs on Windows, UTF-32 elsewhere), and the text that is not UTF-8.

#include "common/text/WidePath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using LumerisSample::utf8Path;
using LumerisSample::widePath;

TEST(WidePath, Utf8NamesBecomeThePlatformsWideText) {
  struct Case {
    const char* name;
    const char* utf8;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {"ascii", u8"scan.las", L"scan.las"},
      {"accents", u8"donn\u00E9es.las", L"donn\u00E9es.las"},
      {"cjk", u8"\u70B9\u4E91.las", L"\u70B9\u4E91.las"},
      {"emoji", u8"scan_\U0001F600.las", L"scan_\U0001F600.las"},
      {"last code point", u8"\U0010FFFF", L"\U0010FFFF"},
      {"empty", u8"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring wide;
    ASSERT_TRUE(widePath(c.utf8, wide));
    EXPECT_EQ(wide, c.wide);
    EXPECT_EQ(utf8Path(wide), c.utf8);
  }
}

TEST(WidePath, TextThatIsNotUtf8IsRefused) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"latin-1 byte", "caf\xE9.las"},
      {"stray continuation byte", "\x80"},
      {"truncated sequence", "scan\xE7\x82"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"overlong NUL", "\xC0\x80"},
      {"encoded surrogate", "\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring wide;
    EXPECT_FALSE(widePath(c.text, wide));
  }
}

TEST(WidePath, UnpairedSurrogateIsEncodedButNeverDecodedIntoAName) {
  // Windows allows such names; a high surrogate before an ordinary letter pairs with nothing.
  // Its encoding is not UTF-8, so it is refused on the way back rather than read as another name.
  const std::wstring name = {static_cast<wchar_t>(0xD83D), L'x', static_cast<wchar_t>(0xDE00)};
  const std::string text = utf8Path(name);
  EXPECT_EQ(text, "\xED\xA0\xBDx\xED\xB8\x80");
  std::wstring back;
  EXPECT_FALSE(widePath(text.c_str(), back));
}

TEST(WidePath, PrintableKeepsMessagesOnOneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "scan.las", "scan.las"},
      {"UTF-8 kept", u8"donn\u00E9es \u70B9.las", u8"donn\u00E9es \u70B9.las"},
      {"line break", "a\nb\r", "a\\x0ab\\x0d"},
      {"terminal escape", "\x1b[2J\a", "\\x1b[2J\\x07"},
      {"C1 control", "x\xC2\x9Bz", "x\\xc2\\x9bz"},
      {"not UTF-8", "caf\xE9 \xC0\xAF", "caf\\xe9 \\xc0\\xaf"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"backslash kept", "C:\\data\\scan.las", "C:\\data\\scan.las"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LumerisSample::printable(c.text), c.shown);
    // Escaped text passes through the console's escaping unchanged.
    EXPECT_EQ(LumerisSample::printable(c.shown), c.shown);
  }
}

} // namespace
