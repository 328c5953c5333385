// Drives LxTestFileProtocol with a random sequence of operations on a few small files and holds
// every result, and every byte stored in a buffer, against a reference model of the contract
// written independently: pread on a descriptor of its own, plus the open, failed or closed state
// of each handle. Any difference aborts.

#include "FuzzInput.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using LumerisFuzz::check;

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// The files every run works on, created once per process.
struct Files {
  std::filesystem::path folder;
  std::vector<std::wstring> paths;
  std::vector<long long> sizes;
  std::vector<int> descriptors; // the model's own, for pread

  Files() {
    char name[] = "/tmp/lumeris-fuzz-XXXXXX";
    folder = ::mkdtemp(name);
    std::string binary;
    for (int i = 0; i < 300; ++i) {
      binary += static_cast<char>(i * 7);
    }
    binary += "\r\n\x1a\n";
    for (const std::string& bytes :
         {std::string(), std::string("x"), std::string("0123456789"), binary}) {
      const std::filesystem::path path = folder / ("file-" + std::to_string(paths.size()));
      std::ofstream(path, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      paths.push_back(path.wstring());
      sizes.push_back(static_cast<long long>(bytes.size()));
      descriptors.push_back(::open(path.c_str(), O_RDONLY));
    }
  }
  ~Files() {
    for (int fd : descriptors) {
      ::close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Files& files() {
  static Files instance;
  return instance;
}

enum class State { Open, Failed, Closed };

struct Slot {
  ALxFileHandle* handle;
  std::size_t file;
  State state;
};

constexpr int kMaxRead = 4096;
constexpr std::size_t kMargin = 16;
constexpr char kUntouched = '\xA5';

long long chooseOffset(LumerisFuzz::Input& input, long long size) {
  switch (input.byte() % 5) {
  case 0:
    return input.between(-3, size + 3);
  case 1:
    return size;
  case 2:
    return input.int32();
  case 3:
    return (1LL << 40) + input.byte();
  default:
    return input.between(0, std::max(0LL, size - 1));
  }
}

int chooseSize(LumerisFuzz::Input& input, long long size, long long offset) {
  switch (input.byte() % 5) {
  case 0:
    return static_cast<int>(input.between(-2, size + 3));
  case 1:
    return 0;
  case 2:
    return static_cast<int>(std::clamp(size - offset, -2LL, static_cast<long long>(kMaxRead)));
  case 3:
    return -1 - static_cast<int>(input.byte());
  default:
    return std::min(input.int32(), kMaxRead);
  }
}

/// One ReadFile through `protocol`, checked against the model.
void readAndCheck(ILxFileProtocol& protocol, Slot& slot, long long offset, int size) {
  const int fd = files().descriptors[slot.file];
  const long long fileSize = files().sizes[slot.file];
  const std::size_t span = static_cast<std::size_t>(std::max(size, 0)) + kMargin;
  std::string buffer(span, kUntouched);
  std::string expected(span, kUntouched);
  bool expectOk = false;
  if (slot.state == State::Open && size >= 0 && offset >= 0) {
    const long long available =
        offset >= fileSize ? 0 : std::min<long long>(size, fileSize - offset);
    if (available > 0) {
      check(::pread(fd, expected.data(), static_cast<std::size_t>(available), offset) == available,
            "model pread");
    }
    expectOk = available == size;
  }
  const bool ok = protocol.ReadFile(slot.handle, offset, size, buffer.data());
  check(ok == expectOk, "ReadFile result");
  check(buffer == expected, "bytes stored by ReadFile");
  if (!ok) {
    slot.state = State::Failed;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LumerisFuzz::Input input(data, size);
  LxTestFileProtocol first;
  LxTestFileProtocol second; // handles work through any protocol object
  std::vector<Slot> slots;
  const std::size_t fileCount = files().paths.size();

  while (!input.done()) {
    ILxFileProtocol& protocol = input.byte() % 2 == 0 ? static_cast<ILxFileProtocol&>(first)
                                                      : static_cast<ILxFileProtocol&>(second);
    const std::uint8_t operation = input.byte() % 6;
    if (operation == 0 && slots.size() < 32) { // open, possibly the same file again
      const auto file = static_cast<std::size_t>(input.byte()) % fileCount;
      ALxFileHandle* handle = protocol.OpenFile(files().paths[file].c_str());
      check(handle != nullptr, "OpenFile of an existing file");
      for (const Slot& other : slots) {
        check(other.state == State::Closed || other.handle != handle, "handles are distinct");
      }
      slots.push_back({handle, file, State::Open});
    } else if (operation == 1 && !slots.empty()) { // read
      Slot& slot = slots[input.byte() % slots.size()];
      if (slot.state == State::Closed) {
        continue; // a closed handle must not be passed again
      }
      const long long fileSize = files().sizes[slot.file];
      const long long offset = chooseOffset(input, fileSize);
      const int readSize = chooseSize(input, fileSize, offset);
      protocol.PrepareRead(slot.handle, offset, readSize);
      readAndCheck(protocol, slot, offset, readSize);
    } else if (operation == 2 && !slots.empty()) { // close
      Slot& slot = slots[input.byte() % slots.size()];
      if (slot.state != State::Closed) {
        check(protocol.CloseFile(slot.handle), "CloseFile of an open handle");
        slot.state = State::Closed;
      }
    } else if (operation == 3) { // path queries
      const auto file = static_cast<std::size_t>(input.byte()) % fileCount;
      check(protocol.FileExists(files().paths[file].c_str()), "FileExists");
      check(protocol.GetFileSize(files().paths[file].c_str()) == files().sizes[file],
            "GetFileSize");
    } else if (operation == 4) { // PrepareRead looks at nothing, not even a closed handle
      ALxFileHandle* handle = slots.empty() ? nullptr : slots[input.byte() % slots.size()].handle;
      protocol.PrepareRead(handle, input.int32(), input.int32());
    } else if (operation == 5) { // null handles
      char buffer[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
      check(!protocol.ReadFile(nullptr, 0, 4, buffer), "ReadFile of null");
      check(std::string(buffer, 4) == std::string(4, kUntouched), "null read stores nothing");
      check(!protocol.CloseFile(nullptr), "CloseFile of null");
    }
  }
  for (Slot& slot : slots) {
    if (slot.state != State::Closed) {
      check(first.CloseFile(slot.handle), "final CloseFile");
    }
  }
  return 0;
}
