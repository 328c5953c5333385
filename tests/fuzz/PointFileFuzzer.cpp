// SPDX-License-Identifier: Apache-2.0
// Feeds the samples' LAS and PLY reader arbitrary files through the memory protocol, and writes
// whatever it accepts back as LAS. Round trip: the writer either refuses the selection with
// OutputError or writes a file the reader accepts, holding the same number of points at the
// same positions: bit for bit from LAS input (with the same records, packet offsets aside),
// within half a step of the chosen scale from PLY input. Any difference aborts.

#include "FuzzInput.h"

#include "common/LittleEndian.h"
#include "common/MemorySink.h"
#include "formats/LasLayout.h"
#include "formats/LasWriter.h"
#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using LumerisFuzz::check;
using namespace LumerisSample;

constexpr unsigned long long kMostPoints = 1 << 16; // keeps each run short

struct Cloud {
  std::vector<char> records;
  std::vector<double> xyz;
};

/// Every record and position of `file`, read in blocks as the tools read it.
Cloud readAll(PointFile& file) {
  Cloud cloud;
  const PointLayout& layout = file.layout();
  cloud.xyz.resize(3 * static_cast<std::size_t>(layout.count));
  std::vector<char> block;
  for (unsigned long long first = 0; first < layout.count; first += file.maxBlockPoints()) {
    const auto n = static_cast<unsigned>(
        std::min<unsigned long long>(file.maxBlockPoints(), layout.count - first));
    file.readBlock(first, n, block, cloud.xyz.data() + 3 * first);
    cloud.records.insert(cloud.records.end(), block.begin(), block.end());
  }
  return cloud;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFileProtocol memory;
  memory.addFile(L"in", std::vector<char>(data, data + size));
  std::unique_ptr<PointFile> input;
  Cloud original;
  try {
    input = std::make_unique<PointFile>(memory, L"in", "in");
    if (input->layout().count > kMostPoints) {
      return 0;
    }
    original = readAll(*input);
  } catch (const InputError&) {
    return 0; // refused input: a message, never a crash
  }
  const PointLayout& in = input->layout();

  MemorySink sink("out.las");
  try {
    std::unique_ptr<LasWriter> writer = in.format == PointFormat::Las
                                            ? std::make_unique<LasWriter>(sink, *input, "fuzz")
                                            : std::make_unique<LasWriter>(sink, in, "fuzz");
    for (std::size_t i = 0; i < in.count; ++i) {
      writer->add(original.records.data() + i * in.recordLength, original.xyz.data() + 3 * i);
    }
    writer->finish();
  } catch (const OutputError&) {
    return 0; // a selection LAS cannot store, refused
  } catch (const InputError&) {
    return 0; // a waveform packet outside the input's packet record
  }

  memory.addFile(L"out", sink.bytes());
  std::unique_ptr<PointFile> output;
  Cloud reread;
  try {
    output = std::make_unique<PointFile>(memory, L"out", "out");
    reread = readAll(*output);
  } catch (const InputError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    check(false, "the reader refuses what the writer wrote");
  }
  const PointLayout& out = output->layout();
  check(out.count == in.count, "point count");
  check(out.format == PointFormat::Las, "written as LAS");
  for (std::size_t i = 0; i < 3 * in.count; ++i) {
    const double step = out.scale[i % 3];
    if (in.format == PointFormat::Las) {
      check(std::memcmp(&reread.xyz[i], &original.xyz[i], sizeof(double)) == 0, "LAS position");
    } else {
      const double error = std::abs(reread.xyz[i] - original.xyz[i]);
      // Half a step, and the rounding of the arithmetic around the offset.
      const double rounding =
          4 * DBL_EPSILON * (std::abs(out.offset[i % 3]) + std::abs(original.xyz[i]));
      if (!(error <= step / 2 * (1 + 1e-9) + rounding)) {
        std::fprintf(stderr, "value %zu: %.17g read back as %.17g, scale %.17g offset %.17g\n", i,
                     original.xyz[i], reread.xyz[i], step, out.offset[i % 3]);
        check(false, "PLY position");
      }
    }
  }
  if (in.format == PointFormat::Las) {
    check(out.pointFormat == in.pointFormat && out.recordLength == in.recordLength,
          "record layout");
    const bool packetsMoved = in.waveformStart != 0 && Las::hasWaveform(in.pointFormat);
    const unsigned skipFrom = packetsMoved ? Las::waveformAt(in.pointFormat) + 1 : in.recordLength;
    const unsigned skipTo = packetsMoved ? skipFrom + 8 : in.recordLength;
    for (std::size_t i = 0; i < in.count; ++i) {
      const char* a = original.records.data() + i * in.recordLength;
      const char* b = reread.records.data() + i * in.recordLength;
      check(std::memcmp(a, b, skipFrom) == 0 &&
                std::memcmp(a + skipTo, b + skipTo, in.recordLength - skipTo) == 0,
            "LAS record");
    }
  }
  return 0;
}
