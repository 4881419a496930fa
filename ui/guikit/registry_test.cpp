/*
 * Checks the registry wrapper against the platform registry. GetOSVer is driven by the
 * QUL_PLATFORM variable. Printer-relative paths (null root) are created where each version keeps
 * them, which each case proves by writing a value through the wrapper and reading it back
 * directly. Failures are sorted into the calls that throw a CRegistryException and those that only
 * return zero.
 */
#include "ui/guikit/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_root.h"

using namespace qul;

namespace {

// Sets QUL_PLATFORM for its own lifetime, and GetOSVer reports the version from it in these tests;
// the destructor removes it so later cases start with no platform set.
class PlatformIs {
 public:
  explicit PlatformIs(const char* name) { ::setenv("QUL_PLATFORM", name, 1); }
  ~PlatformIs() { ::unsetenv("QUL_PLATFORM"); }
};

// The PrinterDriverData key of printer "K31 Net" under HKEY_LOCAL_MACHINE; an OriginalFriendlyName
// value stored here moves the NT 4 and 2000 cases to the `stored` location.
const char kDriverData[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\K31 Net\\PrinterDriverData";

}  // namespace

TEST(UtilityRegistry, VersionsAsReported) {
  struct Case {
    const char* platform;
    int version;
  };
  // "me" reports the same value as 98, and "xp" the same as 2000.
  for (const Case c : {Case{"95", 2}, Case{"98", 3}, Case{"me", 3}, Case{"nt4", 4}, Case{"2000", 5},
                       Case{"xp", 5}}) {
    PlatformIs p(c.platform);
    EXPECT_EQ(CRegistry::GetOSVer(), c.version) << c.platform;
  }
}

TEST(UtilityRegistry, PrinterRelativePathsResolvePerVersion) {
  testing_support::TempRoot root;
  struct Case {
    const char* platform;
    bool storedName;
    const char* path;
    HKEY root;
    std::string resolved;
  };
  const std::string p9x = "System\\CurrentControlSet\\control\\Print\\Printers\\K31 Net\\";
  const std::string stored = "SOFTWARE\\Quillon\\DERirUdevazaz\\K31 Original\\";
  const Case cases[] = {
      {"98", false, "JSW", HKEY_LOCAL_MACHINE, p9x + "GUI\\JSW"},
      {"95", false, "KVD", HKEY_LOCAL_MACHINE, p9x + "GUI\\KVD"},
      {"98", false, "PrinterDriverData", HKEY_LOCAL_MACHINE, p9x + "PrinterDriverData"},
      {"2000", false, "JSW", HKEY_CURRENT_USER, "Printers\\K31 Net\\GUI\\JSW"},
      {"nt4", false, "PrinterDriverData", HKEY_CURRENT_USER, "Printers\\K31 Net\\PrinterDriverData"},
      {"2000", true, "JSW", HKEY_LOCAL_MACHINE, stored + "GUI\\JSW"},
      {"nt4", true, "PrinterDriverData", HKEY_LOCAL_MACHINE, stored + "PrinterDriverData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.path);
    // Cleared on every pass so a stored name left by one case cannot move the next case's key.
    registry::deleteTree(HKEY_LOCAL_MACHINE, kDriverData);
    if (c.storedName) {
      ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kDriverData, "OriginalFriendlyName", "K31 Original"),
                ERROR_SUCCESS);
    }
    PlatformIs p(c.platform);
    CRegistry reg;
    reg.SetFriendlyName("K31 Net");
    DWORD disposition = 0;
    reg.Create(&disposition, nullptr, c.path, 0, KEY_ALL_ACCESS, nullptr);
    EXPECT_EQ(reg.ResolvedRoot(), c.root);
    EXPECT_EQ(reg.ResolvedPath(), c.resolved);
    // Writing through the wrapper and reading back at the expected place shows that Create opened
    // the resolved key, not only computed its name.
    WriteDword(reg, "Probe", 7);
    reg.Close();
    DWORD value = 0;
    EXPECT_EQ(registry::getDword(c.root, c.resolved, "Probe", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
  }
}

TEST(UtilityRegistry, AnAbsoluteRootKeepsThePathAndUnknownVersionsToo) {
  testing_support::TempRoot root;
  // With the version unknown, a null root becomes HKEY_LOCAL_MACHINE and the path is kept as
  // given, just as an explicit root such as HKEY_CURRENT_USER keeps it below.
  PlatformIs p("vista");   // a failed version query: unknown
  CRegistry reg;
  reg.SetFriendlyName("K31 Net");
  EXPECT_EQ(CRegistry::GetOSVer(), OSVER_UNKNOWN);
  reg.Create(nullptr, nullptr, "SOFTWARE\\Probe", 0, KEY_ALL_ACCESS, nullptr);
  EXPECT_EQ(reg.ResolvedRoot(), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.ResolvedPath(), "SOFTWARE\\Probe");
  reg.Create(nullptr, HKEY_CURRENT_USER, "JSW", 0, KEY_ALL_ACCESS, nullptr);
  EXPECT_EQ(reg.ResolvedRoot(), HKEY_CURRENT_USER);
  EXPECT_EQ(reg.ResolvedPath(), "JSW");
}

TEST(UtilityRegistry, FailuresThrowExceptOpenAndTheEndOfAnEnumeration) {
  testing_support::TempRoot root;
  CRegistry reg;
  // Open reports failure by returning zero and keeping the code for GetLastError, without
  // throwing.
  EXPECT_EQ(reg.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ), 0);
  EXPECT_EQ(reg.GetLastError(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(reg.IsOpen());
  // Reading from no open key, or a missing value, throws with the code.
  try {
    ReadDword(reg, "x");
    FAIL() << "no exception";
  } catch (const CRegistryException& e) {
    EXPECT_EQ(e.GetError(), static_cast<LONG>(ERROR_INVALID_HANDLE));
  }
  reg.Create(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, KEY_ALL_ACCESS, nullptr);
  try {
    ReadDword(reg, "Missing");
    FAIL() << "no exception";
  } catch (const CRegistryException& e) {
    EXPECT_EQ(e.GetError(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  }
  WriteString(reg, "Text", "abc");
  EXPECT_THROW(ReadDword(reg, "Text"), CRegistryException);   // a string is no DWORD
  EXPECT_EQ(ReadString(reg, "Text", 50), "abc");
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Asking for an index past the last value or subkey returns zero instead of throwing.
  EXPECT_EQ(reg.EnumValue(0, &name, &type, &data), 1);
  EXPECT_EQ(name, "Text");
  EXPECT_EQ(reg.EnumValue(1, &name, &type, &data), 0);
  EXPECT_EQ(reg.EnumKey(0, &name), 0);
  EXPECT_THROW(reg.DeleteValue("Missing"), CRegistryException);
  EXPECT_THROW(reg.SaveKey("x"), CRegistryException);
  reg.DeleteValue("Text");
  reg.Close();
  reg.Close();   // closing twice is harmless
}
