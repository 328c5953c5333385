// SPDX-License-Identifier: Apache-2.0
// A client of LxTestFileProtocol, compiled by abi/msvc.sh as MSVC would compile it: its table as
// a deriving client lays it out, and the decorated name of every member it imports. The class's
// own source needs the standard library, which the simulation does not have.
#include <SDK/Platform/LxTestFileProtocol.h>

using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

namespace {

class Derived : public LxTestFileProtocol {
public:
  Derived();
};

Derived::Derived() = default;

} // namespace

void useEveryMember() {
  Derived derived;
  LxTestFileProtocol protocol;
  LxTestFileProtocol copy(protocol);
  LxTestFileProtocol moved(static_cast<LxTestFileProtocol&&>(copy));
  copy = protocol;
  moved = static_cast<LxTestFileProtocol&&>(copy);
  // Qualified calls bind to the imported definitions, not to the table.
  protocol.LxTestFileProtocol::FileExists(L"");
  protocol.LxTestFileProtocol::GetFileSize(L"");
  auto* handle = protocol.LxTestFileProtocol::OpenFile(L"");
  protocol.LxTestFileProtocol::PrepareRead(handle, 0, 0);
  protocol.LxTestFileProtocol::ReadFile(handle, 0, 0, nullptr);
  protocol.LxTestFileProtocol::CloseFile(handle);
}
