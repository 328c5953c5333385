// SPDX-License-Identifier: Apache-2.0
#include "preview/PngImage.h"

namespace LumerisSample {

void requirePngSupport(const std::string& name) {
  throw OutputError(name + ": this build writes no PNG previews (no libpng)");
}

void writePngImage(ByteSink& sink, int, int, const unsigned char*) {
  requirePngSupport(sink.name());
}

} // namespace LumerisSample
