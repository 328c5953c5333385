// SPDX-License-Identifier: Apache-2.0
// Drives LxTestFileProtocol with a random sequence of operations on a few small files and holds
// every result, and every byte stored in a buffer, against a reference model of the contract
// written independently: pread on a descriptor of its own, plus the open, failed or closed state
// of each handle. Offsets and sizes reach the extremes of their types. Entries that are not
// regular files (a FIFO without a writer, a folder) must be refused without waiting. Any
// difference aborts.

#include "FuzzInput.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using LumerisFuzz::check;

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// The files every run works on, created once per process in the temporary folder ($TMPDIR, or
/// /tmp when it is unset or empty).
struct Files {
  std::filesystem::path folder;
  std::vector<std::wstring> paths;
  std::vector<long long> sizes;
  std::vector<int> descriptors;      // the model's own, for pread
  std::vector<std::wstring> refused; // entries OpenFile must refuse: not regular files

  Files() {
    const char* base = std::getenv("TMPDIR");
    std::string name =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lumeris-fuzz-XXXXXX";
    check(::mkdtemp(name.data()) != nullptr, "mkdtemp in the temporary folder");
    folder = name;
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
    const std::filesystem::path fifo = folder / "fifo";
    check(::mkfifo(fifo.c_str(), 0600) == 0, "mkfifo");
    std::filesystem::create_symlink(fifo, folder / "link-to-fifo");
    std::filesystem::create_directory(folder / "folder");
    for (const char* entry : {"fifo", "link-to-fifo", "folder", "missing"}) {
      refused.push_back((folder / entry).wstring());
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

/// Bytes from `offset` to the end of a file of `size` bytes; 0 when `offset` lies outside it.
long long remaining(long long size, long long offset) {
  return offset >= 0 && offset <= size ? size - offset : 0;
}

long long chooseOffset(LumerisFuzz::Input& input, long long size) {
  const long long extremes[] = {0,
                                1,
                                -1,
                                size - 1,
                                size,
                                size + 1,
                                INT_MAX,
                                INT_MIN,
                                static_cast<long long>(INT_MAX) + 1,
                                static_cast<long long>(UINT_MAX),
                                LLONG_MAX,
                                LLONG_MAX - 1,
                                LLONG_MAX - INT_MAX,
                                LLONG_MAX - INT_MAX + 1,
                                LLONG_MIN,
                                LLONG_MIN + 1};
  switch (input.byte() % 6) {
  case 0:
    return input.between(-3, size + 3);
  case 1:
    return size;
  case 2:
    return input.int32();
  case 3:
    return (1LL << 40) + input.byte();
  case 4:
    return extremes[input.byte() % std::size(extremes)];
  default:
    return input.between(0, std::max(0LL, size - 1));
  }
}

int chooseSize(LumerisFuzz::Input& input, long long size, long long offset) {
  const long long tail = remaining(size, offset);
  const long long extremes[] = {0,        1,       -1,          tail - 1, tail,
                                tail + 1, INT_MAX, INT_MAX - 1, INT_MIN,  INT_MIN + 1};
  switch (input.byte() % 6) {
  case 0:
    return static_cast<int>(input.between(-2, size + 3));
  case 1:
    return 0;
  case 2:
    return static_cast<int>(std::clamp(tail, -2LL, static_cast<long long>(kMaxRead)));
  case 3:
    return -1 - static_cast<int>(input.byte());
  case 4:
    return static_cast<int>(extremes[input.byte() % std::size(extremes)]);
  default:
    return std::min(input.int32(), kMaxRead);
  }
}

/// Room for reads of any size up to INT_MAX: address space reserved once, of which only the pages
/// that a read stores into are ever committed. Reads of up to kMaxRead bytes get a buffer of
/// their exact size instead, so that AddressSanitizer sees any byte stored past it.
char* largeBuffer() {
  static char* const buffer = [] {
    void* memory = ::mmap(nullptr, static_cast<std::size_t>(INT_MAX), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    check(memory != MAP_FAILED, "reserving a buffer of INT_MAX bytes");
    return static_cast<char*>(memory);
  }();
  return buffer;
}

/// One ReadFile through `protocol`, checked against the model.
void readAndCheck(ILxFileProtocol& protocol, Slot& slot, long long offset, int size) {
  const int fd = files().descriptors[slot.file];
  const long long fileSize = files().sizes[slot.file];
  // Every byte a read may store, and a margin after it, is compared; past kMaxRead the model
  // stores nothing beyond the small files' ends, so kMaxRead bytes cover what a fault could reach.
  const std::size_t checked = static_cast<std::size_t>(std::clamp(size, 0, kMaxRead)) + kMargin;
  std::string exact;
  char* buffer = nullptr;
  if (size <= kMaxRead) {
    exact.assign(checked, kUntouched);
    buffer = exact.data();
  } else {
    buffer = largeBuffer();
    std::fill(buffer, buffer + checked, kUntouched);
  }
  std::string expected(checked, kUntouched);
  bool expectOk = false;
  if (slot.state == State::Open && size >= 0 && offset >= 0) {
    const long long available = std::min<long long>(size, remaining(fileSize, offset));
    if (available > 0) {
      check(::pread(fd, expected.data(), static_cast<std::size_t>(available), offset) == available,
            "model pread");
    }
    expectOk = available == size;
  }
  const bool ok = protocol.ReadFile(slot.handle, offset, size, buffer);
  check(ok == expectOk, "ReadFile result");
  check(expected.compare(0, checked, buffer, checked) == 0, "bytes stored by ReadFile");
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
    const std::uint8_t operation = input.byte() % 7;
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
    } else if (operation == 6) { // what is not a regular file: refused, without waiting
      const std::vector<std::wstring>& refused = files().refused;
      check(protocol.OpenFile(refused[input.byte() % refused.size()].c_str()) == nullptr,
            "OpenFile of what is not a regular file");
    }
  }
  for (Slot& slot : slots) {
    if (slot.state != State::Closed) {
      check(first.CloseFile(slot.handle), "final CloseFile");
    }
  }
  return 0;
}
