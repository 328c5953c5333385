// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command line of a sample as UTF-8 text, which the samples parse. Windows hands main its
// arguments in the ANSI code page, which cannot hold every file name: there the wide command
// line is taken instead. Elsewhere the arguments are taken as given.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>
#endif

#include "common/text/WidePath.h"

#include <string>
#include <vector>

namespace LumerisSample {

/// The arguments of main as UTF-8 text, valid as long as this object lives.
class Utf8Arguments {
public:
  Utf8Arguments(int argc, char** argv) {
#if defined(_WIN32)
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
      for (int i = 0; i < count; ++i) {
        mText.push_back(utf8Path(wide[i]));
      }
      LocalFree(wide);
    } else {
      mText.assign(argv, argv + argc); // out of memory: the narrow arguments, ASCII at least
    }
#else
    mText.assign(argv, argv + argc);
#endif
    for (std::string& text : mText) {
      mValues.push_back(text.data());
    }
    mValues.push_back(nullptr);
  }
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;

  int count() const {
    return static_cast<int>(mText.size());
  }
  char** values() {
    return mValues.data();
  }

private:
  std::vector<std::string> mText;
  std::vector<char*> mValues;
};

} // namespace LumerisSample
