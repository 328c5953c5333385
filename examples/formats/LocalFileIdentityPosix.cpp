// SPDX-License-Identifier: Apache-2.0
// localFileIdentity on POSIX systems: one stat() of the UTF-8 path.
#include "formats/LocalFileIdentity.h"

#include "common/text/WidePath.h"

#include <sys/stat.h>

namespace LumerisSample {
namespace {

// Whole seconds are scaled in 64 bits before the fraction is added: 2 s and 5 ns give 2000000005.
long long nanoseconds(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

} // namespace

LocalFileIdentity localFileIdentity(const std::wstring& path) {
  struct stat status {};
  // A failed query, such as for a path that does not exist, gives an all-zero identity, for which
  // `complete` is false; callers test that instead of an error code.
  if (::stat(utf8Path(path).c_str(), &status) != 0) {
    return {};
  }
  LocalFileIdentity identity;
  identity.size = static_cast<unsigned long long>(status.st_size);
  identity.modified = nanoseconds(status.st_mtim);
  identity.changed = nanoseconds(status.st_ctim);
  identity.device = static_cast<unsigned long long>(status.st_dev);
  identity.inode = static_cast<unsigned long long>(status.st_ino);
  return identity;
}

} // namespace LumerisSample
