// SPDX-License-Identifier: Apache-2.0
#pragma once

// PNG encoding through libpng, or its refusal in a build without it (PngImageUnavailable.cpp).

#include "common/io/OutputFile.h"

#include <string>

namespace LumerisSample {

/// Throws OutputError "<name>: this build writes no PNG previews (no libpng)" in a build without
/// libpng; returns otherwise.
void requirePngSupport(const std::string& name);

/// Writes `rgb` (caller-owned, `width` * `height` pixels of 3 bytes, row by row from the top)
/// to `sink` as an 8-bit RGB PNG. Throws the sink's OutputError as it came, or an OutputError
/// naming the sink when encoding fails.
void writePngImage(ByteSink& sink, int width, int height, const unsigned char* rgb);

} // namespace LumerisSample
