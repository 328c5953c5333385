// SPDX-License-Identifier: Apache-2.0
#include "preview/PngImage.h"

#include <png.h>

#include <cstring>
#include <exception>
#include <vector>

namespace LumerisSample {
namespace {

// libpng reports failures by longjmp to encode(): the callbacks below leave no object to
// destroy on their frames when they call back into it.
struct Encoding {
  ByteSink* sink = nullptr;
  std::exception_ptr sinkError;
  char message[160] = "no memory for its state";
};

[[noreturn]] void failEncoding(png_structp png, png_const_charp message) {
  auto* encoding = static_cast<Encoding*>(png_get_error_ptr(png));
  std::strncpy(encoding->message, message, sizeof encoding->message - 1);
  png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

void writeBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* encoding = static_cast<Encoding*>(png_get_io_ptr(png));
  try {
    encoding->sink->write(reinterpret_cast<const char*>(data), size);
    return;
  } catch (...) {
    encoding->sinkError = std::current_exception();
  }
  png_error(png, "the output failed");
}

void flushNothing(png_structp) {}

// False when libpng failed; why is in `encoding`.
bool encode(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, png_bytepp rows,
            Encoding* encoding) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_write_fn(png, encoding, writeBytes, flushNothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

} // namespace

void requirePngSupport(const std::string&) {}

void writePngImage(ByteSink& sink, int width, int height, const unsigned char* rgb) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // libpng takes rows as writable but only reads them.
    rows[y] = const_cast<png_bytep>(rgb + y * static_cast<std::size_t>(width) * 3);
  }
  Encoding encoding;
  encoding.sink = &sink;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoding, failEncoding, ignoreWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  const bool written =
      info != nullptr && encode(png, info, static_cast<png_uint_32>(width),
                                static_cast<png_uint_32>(height), rows.data(), &encoding);
  png_destroy_write_struct(&png, &info);
  if (encoding.sinkError) {
    std::rethrow_exception(encoding.sinkError);
  }
  if (!written) {
    throw OutputError(sink.name() + ": the PNG encoder failed: " + encoding.message);
  }
}

} // namespace LumerisSample
