/*
 * Tests the LoadLibrary family with two small libraries built beside the test program, each test
 * inside a TempRoot that supplies the host root's system directory. It checks name mapping, search
 * order and case-insensitive matching, counted handles for repeated loads, the codes and messages
 * of failures, and that the last error and event handles are shared with a loaded library carrying
 * its own copy of the platform code.
 */
#include "platform/library/library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/hostroot/hostroot.h"
#include "platform/sync/sync.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

TEST(Library, HostFileNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"qnmotarnps.dll", "qnmotarnps.so"}, {"X.DLL", "X.so"},          {"RegSvr32.exe", "RegSvr32"},
      {"C:\\A\\b.Dll", "C:\\A\\b.so"},     {"libm.so.6", "libm.so.6"}, {".dll", ".dll"},
  };
  // .dll has no characters before the suffix and stays unchanged; libm.so.6 ends in neither
  // suffix.
  for (const Case& c : cases) EXPECT_EQ(hostFileName(c.in), c.out) << c.in;
}

TEST(Library, FoundBesideTheProgramAndItsExportsCalled) {
  testing_support::TempRoot root;
  // Maps to QNMOPROBE.so and still finds qnmoprobe.so, the match ignoring case.
  HMODULE m = LoadLibrary("QNMOPROBE.DLL");
  ASSERT_NE(m, nullptr) << lastLoadError();
  const fs::path expected = fs::canonical(testing_support::binDir() / "qnmoprobe.so");
  EXPECT_EQ(moduleFileName(m), expected.string());
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "probeAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The library's own module path, as it sees it.
  auto own = reinterpret_cast<const char* (*)()>(GetProcAddress(m, "probeModuleFileName"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own()), expected.string());
  EXPECT_EQ(GetProcAddress(m, "noSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Loading again, also without the extension, gives the same, counted handle.
  for (const char* name : {"qnmoprobe.so", "QnmoProbe"}) {
    HMODULE again = LoadLibrary(name);
    EXPECT_EQ(again, m) << name;
    EXPECT_TRUE(FreeLibrary(again));
  }
  // The trailing dot keeps the name without an extension, and no file qnmoprobe exists.
  EXPECT_EQ(LoadLibrary("qnmoprobe."), nullptr);   // explicitly without an extension: no such file
  // m still works, since its own load has not been freed.
  EXPECT_EQ(reinterpret_cast<int (*)()>(GetProcAddress(m, "probeAnswer"))(), 42);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(Library, TheSystemDirectoryComesFirstWithoutRegardToCase) {
  testing_support::TempRoot root;
  // The mixed-case copy in the system directory must be found both by the bare name and by the
  // full Windows path.
  fs::copy_file(testing_support::binDir() / "qnmobare.so", hostroot::systemDir() / "QNMOBare.so");
  for (const char* name : {"qnmobare.dll", "C:\\WINDOWS\\SYSTEM\\QNMOBARE.DLL"}) {
    SCOPED_TRACE(name);
    HMODULE m = LoadLibrary(name);
    ASSERT_NE(m, nullptr) << lastLoadError();
    EXPECT_EQ(moduleFileName(m), (fs::canonical(hostroot::systemDir()) / "QNMOBare.so").string());
    FreeLibrary(m);
  }
  // Not in either search folder, so the bare name is left to the system loader.
  HMODULE libm = LoadLibrary("libm.so.6");   // the system loader's own search
  ASSERT_NE(libm, nullptr) << lastLoadError();
  EXPECT_NE(GetProcAddress(libm, "cos"), nullptr);
  FreeLibrary(libm);
}

TEST(Library, FailuresSayWhy) {
  testing_support::TempRoot root;
  // A file that exists but is not a library gives ERROR_BAD_EXE_FORMAT; the missing names and the
  // empty name give ERROR_MOD_NOT_FOUND.
  std::ofstream(hostroot::systemDir() / "broken.so") << "not a library";
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"missing.dll", ERROR_MOD_NOT_FOUND},
      {"C:\\WINDOWS\\SYSTEM\\missing.dll", ERROR_MOD_NOT_FOUND},
      {"broken.dll", ERROR_BAD_EXE_FORMAT},
      {"", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadLibrary(c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(lastLoadError().empty());
  }
}

// The library carries its own copy of the platform code; the last error and
// handles are still one per process, as on Windows.
TEST(Library, LastErrorAndHandlesAreSharedWithTheLoadedLibrary) {
  testing_support::TempRoot root;
  HMODULE m = LoadLibrary("qnmoprobe.dll");
  ASSERT_NE(m, nullptr) << lastLoadError();
  auto setLastError = reinterpret_cast<void (*)(DWORD)>(GetProcAddress(m, "probeSetLastError"));
  auto setEvent = reinterpret_cast<BOOL (*)(HANDLE)>(GetProcAddress(m, "probeSetEvent"));
  ASSERT_NE(setLastError, nullptr);
  ASSERT_NE(setEvent, nullptr);
  // Cleared first, so the value read back can only come from the library's call.
  SetLastError(0);
  setLastError(ERROR_PRINT_MONITOR_IN_USE);
  EXPECT_EQ(GetLastError(), ERROR_PRINT_MONITOR_IN_USE);
  HANDLE e = CreateEvent(true, false, nullptr);
  EXPECT_TRUE(setEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
  FreeLibrary(m);
}
