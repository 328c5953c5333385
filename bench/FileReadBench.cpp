// SPDX-License-Identifier: Apache-2.0
// Reading byte ranges of a large file: ReadFile through ILxFileProtocol against pread(2),
// std::ifstream seekg + read and stdio fseeko + fread, for several block sizes, sequential and
// at random aligned offsets; and the cost of OpenFile + CloseFile against open(2) + close(2).
//
// The file (1 GiB by default; LUMERIS_BENCH_FILE_MIB sets another size) is created once under
// the temporary folder and read through before the runs, so that it sits in the page cache.

#include "AllocationCounter.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// The benchmark file, made and warmed on first use.
struct BenchFile {
  std::string path;
  long long size;

  BenchFile() {
    const char* mib = std::getenv("LUMERIS_BENCH_FILE_MIB");
    // The shift turns MiB into bytes, so the default is 1024 << 20 = 1073741824. The size is thus
    // a whole number of MiB, which the writing loop below relies on to end exactly at it.
    size = (mib != nullptr ? std::atoll(mib) : 1024) << 20;
    path = (std::filesystem::temp_directory_path() /
            ("lumeris-bench-" + std::to_string(size) + ".bin"))
               .string();
    std::error_code error;
    // A file left by an earlier run is reused when its length matches; one cut short is written
    // again. With the error_code overload a missing file yields the largest uintmax_t instead of
    // an exception, which differs from size too and so leads to creation.
    if (std::filesystem::file_size(path, error) != static_cast<std::uintmax_t>(size)) {
      std::vector<char> block(1 << 20);
      std::mt19937_64 random(1);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (long long written = 0; written < size; written += static_cast<long long>(block.size())) {
        for (char& byte : block) {
          byte = static_cast<char>(random());
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> block(1 << 20);
    // The bytes are thrown away; reading them is what brings the file into the page cache. The
    // loop ends on 0 at the end of the file and on -1 for an error.
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  std::wstring wide() const { return std::filesystem::path(path).wstring(); }
};

const BenchFile& benchFile() {
  // Built by the first benchmark that asks, so registration alone creates no file. The readers
  // call this before their timed loop, which keeps creation and warming out of the measurements.
  static const BenchFile file;
  return file;
}

/// The offsets a run visits: consecutive blocks, or blocks at random aligned places (a fixed
/// sequence, the same for every reader).
class Offsets {
public:
  Offsets(long long block, bool random)
      : mBlock(block) {
    if (random) {
      // Division drops a partial block at the end, so a whole block fits at any offset drawn. With
      // 1 GiB and 16 MiB blocks there are 64 places, 0 to 63. The file must hold at least one
      // block, as this count is the divisor below.
      const long long blocks = benchFile().size / block;
      std::mt19937_64 engine(42);
      // Drawn ahead of the timed loop so that the generator's cost is not measured. At 4 KiB
      // blocks the 4096 draws touch at most 16 MiB of the file.
      for (int i = 0; i < 4096; ++i) {
        mRandomOffsets.push_back(static_cast<long long>(engine() % blocks) * block);
      }
    }
  }
  long long next() {
    if (!mRandomOffsets.empty()) {
      // After the last stored offset the modulo starts the same list again, in the same order.
      return mRandomOffsets[mAt++ % mRandomOffsets.size()];
    }
    const long long offset = mSequential;
    mSequential += mBlock;
    // Wraps as soon as the following block would not fit whole, because a read past the end would
    // fail a Lumeris handle for good. With 1 GiB and 16 MiB blocks, the 64th call returns 63 * 16
    // MiB and the next one returns 0.
    if (mSequential + mBlock > benchFile().size) {
      mSequential = 0;
    }
    return offset;
  }

private:
  long long mBlock;
  std::vector<long long> mRandomOffsets; // empty: sequential
  std::size_t mAt = 0;
  long long mSequential = 0;
};

// The timed loop shared by the four readers. The callback must return true only when the whole
// block arrived; offsets and buffer are set up before timing starts.
template <typename Read> void runReads(benchmark::State& state, bool random, Read&& read) {
  const auto block = static_cast<long long>(state.range(0));
  Offsets offsets(block, random);
  std::vector<char> buffer(static_cast<std::size_t>(block));
  for (auto _ : state) {
    if (!read(offsets.next(), static_cast<int>(block), buffer.data())) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      state.SkipWithError("read failed");
      break;
    }
    // Makes the compiler assume the buffer is observed, so the stores into it cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}

void readLumeris(benchmark::State& state, bool random) {
  LxTestFileProtocol local;
  ILxFileProtocol* protocol = &local;
  // Hides the object's concrete type from the optimiser, so the calls below keep the virtual
  // dispatch a client would pay for. PrepareRead does nothing but is timed as part of that cost.
  benchmark::DoNotOptimize(protocol);
  // A null handle needs no check here: ReadFile returns false for it, runReads reports the
  // failure, and CloseFile accepts it.
  ALxFileHandle* handle = protocol->OpenFile(benchFile().wide().c_str());
  runReads(state, random, [&](long long offset, int size, char* buffer) {
    protocol->PrepareRead(handle, offset, size);
    return protocol->ReadFile(handle, offset, size, buffer);
  });
  protocol->CloseFile(handle);
}

void readPread(benchmark::State& state, bool random) {
  const int fd = ::open(benchFile().path.c_str(), O_RDONLY);
  runReads(state, random, [&](long long offset, int size, char* buffer) {
    // A short count is treated as a failure and not continued, unlike the loop in the library's
    // readRange. A failed open ends here as well, since pread on -1 returns -1.
    return ::pread(fd, buffer, static_cast<std::size_t>(size), offset) == size;
  });
  ::close(fd);
}

void readIfstream(benchmark::State& state, bool random) {
  std::ifstream stream(benchFile().path, std::ios::binary);
  runReads(state, random, [&](long long offset, int size, char* buffer) {
    // Seeks before each read, even when the stream already stands at the offset, and keeps the
    // stream's default buffering. The state tested afterwards covers both the seek and a short
    // read.
    stream.seekg(offset);
    stream.read(buffer, size);
    return static_cast<bool>(stream);
  });
}

void readStdio(benchmark::State& state, bool random) {
  std::FILE* file = std::fopen(benchFile().path.c_str(), "rb");
  runReads(state, random, [&](long long offset, int size, char* buffer) {
    return ::fseeko(file, offset, SEEK_SET) == 0 &&
           std::fread(buffer, 1, static_cast<std::size_t>(size), file) ==
               static_cast<std::size_t>(size);
  });
  std::fclose(file);
}

void openCloseLumeris(benchmark::State& state) {
  LxTestFileProtocol local;
  ILxFileProtocol* protocol = &local;
  benchmark::DoNotOptimize(protocol);
  // Converted before the first snapshot, so this string's own allocation is not charged to the
  // handles.
  const std::wstring path = benchFile().wide();
  const LumerisBench::HeapUse before = LumerisBench::heapUse();
  for (auto _ : state) {
    ALxFileHandle* handle = protocol->OpenFile(path.c_str());
    benchmark::DoNotOptimize(handle);
    protocol->CloseFile(handle);
  }
  // Frees are not subtracted, so closing a handle does not lower the difference. Temporary
  // allocations made through operator new while opening count too: 3000 allocations over 1000
  // iterations would report 3 per handle.
  const LumerisBench::HeapUse after = LumerisBench::heapUse();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["heap_bytes_per_handle"] =
      static_cast<double>(after.bytes - before.bytes) / iterations;
  state.counters["allocations_per_handle"] =
      static_cast<double>(after.allocations - before.allocations) / iterations;
}

// The baseline is the bare pair of system calls, with no check of the file's kind and no stream,
// so the gap to openCloseLumeris includes both.
void openClosePosix(benchmark::State& state) {
  const std::string& path = benchFile().path;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
}

// The variable exists for its initialiser, which registers the benchmarks during static
// initialisation, before they are run.
const bool registered = [] {
  const struct {
    const char* name;
    void (*run)(benchmark::State&, bool);
  } readers[] = {{"lumeris", readLumeris},
                 {"pread", readPread},
                 {"ifstream", readIfstream},
                 {"stdio", readStdio}};
  for (const char* pattern : {"sequential", "random"}) {
    for (const auto& reader : readers) {
      const bool random = std::string(pattern) == "random";
      // The lambda copies the function pointer and the flag because it runs after this table is
      // gone. Each Arg reaches runReads as state.range(0), from 4 KiB to 16 MiB, and must fit the
      // int size that ReadFile takes.
      benchmark::RegisterBenchmark(
          (std::string("read/") + pattern + "/" + reader.name).c_str(),
          [run = reader.run, random](benchmark::State& state) { run(state, random); })
          ->Arg(4 << 10)
          ->Arg(64 << 10)
          ->Arg(1 << 20)
          ->Arg(16 << 20);
    }
  }
  benchmark::RegisterBenchmark("open-close/lumeris", openCloseLumeris);
  benchmark::RegisterBenchmark("open-close/posix", openClosePosix);
  return true;
}();

} // namespace
