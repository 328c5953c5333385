#pragma once

// The command line shared by the selection samples: which file, which region, where to write.

#include <SDK/Platform/ILxFileProtocol.h>

#include <functional>
#include <string>

namespace LumerisSample {

/// Gives the protocol to read `path` through; called once, after the arguments are checked.
using ProtocolChooser =
    std::function<Norvane::Lumeris::SDK::Interface::ILxFileProtocol&(const std::wstring& path)>;

/// Runs "PROGRAM [FILE] [--box ...|--sphere ...] [--output OUT.las] [--no-progress]": selects
/// the points of FILE (or of a generated sample scan) inside the region and prints a summary.
/// Returns the exit status: 0 done, 1 unusable input or output, 2 bad arguments.
int runSelectCommand(int argc, char** argv, const char* program, const ProtocolChooser& protocol);

} // namespace LumerisSample
