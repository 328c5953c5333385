// SPDX-License-Identifier: Apache-2.0
// Loading and unloading the library, as a host does with a plug-in, without creating any object.
// This program does not link the library: it only loads it.

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(LibraryLoad, LoadsAndUnloadsWithoutCreatingAnything) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void* library = ::dlopen(LUMERIS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    // The operation tables are the library's own exported data.
    EXPECT_NE(::dlsym(library, "_ZTVN7Norvane7Lumeris3SDK9Interface18LxTestFileProtocolE"),
              nullptr);
    EXPECT_EQ(::dlclose(library), 0) << ::dlerror();
    // Nothing of the library's own keeps it resident once the last reference is gone.
    EXPECT_EQ(::dlopen(LUMERIS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

} // namespace
