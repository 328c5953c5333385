// SPDX-License-Identifier: Apache-2.0
// lx-index FILE: writes the chunk index of a LAS or PLY file beside it (FILE.lxi), so that
// lx-select skips the chunks outside a region without reading them.

#include "common/io/OutputFile.h"
#include "common/text/CommandLine.h"
#include "common/text/Console.h"
#include "common/text/WidePath.h"
#include "formats/ChunkIndex.h"
#include "formats/PointCloudFile.h"
#include "protocols/Url.h"
#include "selection/CloudSelection.h"
#include "tools/RemoteInput.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace LumerisSample;

namespace {

constexpr const char* kProgram = "lx-index";

/// What the command line asks for.
struct Options {
  std::string input;
  std::optional<std::string> output; ///< --output INDEX: in place of FILE.lxi
  std::vector<std::string> columns;  ///< --columns: a text file's column names
  RemoteOptions remote;
};

/// Reads the command line into `options`; false, after one line on standard error, when it is
/// not usable.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool valued =
        argument == "--output" || argument == "--columns" || isRemoteOption(argument);
    if (valued && i + 1 == argc) {
      errorLine("%s: %s needs a value (see --help)", kProgram, argument.c_str());
      return false;
    }
    if (argument == "--output") {
      options.output = argv[++i];
    } else if (argument == "--columns") {
      options.columns = splitColumnNames(argv[++i]);
    } else if (valued) {
      try {
        takeRemoteOption(argument, argv[++i], options.remote);
      } catch (const std::invalid_argument& error) {
        errorLine("%s: %s (see --help)", kProgram, error.what());
        return false;
      }
    } else if (argument.empty() || argument[0] == '-' || !options.input.empty()) {
      errorLine("%s: give one point file (see --help)", kProgram);
      return false;
    } else {
      options.input = argument;
    }
  }
  if (options.input.empty()) {
    errorLine("%s: give one point file (see --help)", kProgram);
    return false;
  }
  if (isUrl(options.input) && !options.output) {
    errorLine("%s: %s: give --output INDEX.lxi (an index cannot be written to a server)", kProgram,
              displayUrl(options.input).c_str());
    return false;
  }
  return true;
}

/// Threads that read the chunks of `cloud`: one per core, as many as the chunk caches of
/// kMostCloudCacheBytes hold.
unsigned indexThreads(const PointCloudFile& cloud) {
  return std::min(std::max(1u, std::thread::hardware_concurrency()),
                  readersWithinCacheBudget(cloud.cacheBytes()));
}

/// The text of --help.
void printHelp(const char* program) {
  printOwnText("usage: %s FILE [--output INDEX.lxi] [--columns NAMES]\n\n"
               "Writes FILE.lxi (or INDEX.lxi), the chunk index of FILE (LAS 1.0-1.4 or LAZ,\n"
               "PLY, PCD, text): the box of every run of %u points (in LAZ, of each of its own\n"
               "chunks of up to that many points). lx-select and lx-info use it while it\n"
               "matches FILE and ignore it, with a warning, once FILE has changed.\n"
               "--columns x,y,z,nx,ny,nz names the columns of a text point file that does not\n"
               "name them; for a text file, the index also records where each chunk's lines\n"
               "start, so that it is read only where its chunks touch the region. The index of\n"
               "a URL is written to the local INDEX.lxi, to be put beside the file on the\n"
               "server (URL.lxi) or named by lx-select --index; it matches while the server\n"
               "gives the same ETag (else Last-Modified) and size.\n\n"
               "%s",
               program, PointCloudFile::kChunkPoints, remoteOptionsHelp());
}

} // namespace

int main(int narrowCount, char** narrowValues) {
  reportBrokenPipes();
  LumerisSample::Utf8Arguments arguments(narrowCount, narrowValues);
  const int argc = arguments.count();
  char** argv = arguments.values();
  const char* program = kProgram;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printHelp(program);
    return statusAfterOutput(program, 0);
  }
  Options options;
  if (!parse(argc, argv, options)) {
    return 2;
  }
  const std::string& name = options.input;
  std::wstring path;
  if (!isUrl(name) && !widePath(name.c_str(), path)) {
    errorLine("%s: %s: the name is not UTF-8 text", program, name.c_str());
    return 1;
  }
  try {
    // Under a new name, renamed into place only when complete; refused before any reading when
    // it would replace FILE or what is not a regular file.
    const std::string written = options.output ? *options.output : utf8Path(indexPathFor(path));
    OutputFile output = OutputFile::replacing(written, {name});
    Norvane::Lumeris::SDK::Interface::LxTestFileProtocol local;
    std::optional<RemoteInput> remote;
    if (isUrl(name)) {
      remote.emplace(name, options.remote, program);
    }
    Norvane::Lumeris::SDK::Interface::ILxFileProtocol& protocol =
        remote ? remote->protocol() : local;
    const std::wstring& at = remote ? remote->path() : path;
    const LocalFileIdentity identity =
        remote ? remote->identity() : settledFileIdentity(path, name);
    const PointCloudFile cloud(protocol, at, remote ? remote->name() : name, identity, false,
                               options.columns);
    const ChunkIndex index = cloud.buildIndex(indexThreads(cloud), [&] {
      return std::make_unique<const PointCloudFile>(protocol, at, cloud.name(), identity, false,
                                                    options.columns, &cloud);
    });
    const std::vector<char> bytes = index.encode();
    output.write(bytes.data(), bytes.size());
    output.commit();
    printLine("index: %s (%zu chunks of up to %u points, %llu points)", written.c_str(),
              index.chunks.size(), index.identity.chunkPoints, index.identity.pointCount);
    if (remote) {
      remote->printTransfer();
    }
    checkStandardOutput();
    return 0;
  } catch (const std::exception& error) { // InputError, OutputError, or out of memory
    errorLine("%s: %s", program, error.what());
    return 1;
  }
}
