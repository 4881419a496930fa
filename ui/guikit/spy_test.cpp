#include "ui/guikit/spy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// A tracer whose clock stands still, so that its entries can be compared byte for byte.
class FixedClockSpy : public CSpy {
 protected:
  // Always 09:05:07 on 4 March 2026 (tm_mon 2, tm_year 126); every expected line starts with this
  // stamp.
  std::tm Now() const override {
    std::tm t{};
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_year = 126;
    return t;
  }
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Tracer : public ::testing::Test {
 protected:
  void SwitchTo(DWORD value) {
    ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON", "GUILOG", value), ERROR_SUCCESS);
  }
  fs::path LogFile() const { return hostroot::driveRoot() / "qntrgui.log"; }
  fs::path BoxLog() const { return hostroot::runDir() / "messagebox.log"; }
  // Lets boxes be answered without a user. Going by the expectations below, each shown box lands
  // in BoxLog as "GUI debug: ", the entry and a "--" line.
  void SetUp() override { ::setenv("QUL_MSGBOX_ANSWER", "ok", 1); }
  void TearDown() override { ::unsetenv("QUL_MSGBOX_ANSWER"); }
  testing_support::TempRoot root_;
};

struct Records {
  INKINFO ink{2, 100, 40, 30, 20, 55, 60, -1, 1, 0, 80, 112, 80, 112, 48, 112, 7, 8, 9, -1};
  ALIGNINFO align{};
  std::uint8_t alert[3] = {0x10, 0x00, 0xab};
  STATUSERROR error{alert, 3};
  STATUSINFO status{};
  PORTINFO port{1, 2, -3};
  LCDEVMODE devmode{};
  UPDPROXYINFO proxy{"proxy.example:8080", 8080};
  SUBNETINFO subnet{};
  PRINTERPORTINFO printer{};

  Records() {
    align.iAlignmentType = 3;
    // iAlign1 holds -40 and iAlign17 holds 120, so the oddly labelled last value is checked with a
    // distinct number.
    for (int n = 1; n <= 17; ++n) align.iAlign[n - 1] = n * 10 - 50;
    status = {4, &error, 2, &ink, &align};
    std::strcpy(devmode.dmPrinterFriendlyName, "K31 Net");
    // Every traced field holds its own offset.
    auto* bytes = reinterpret_cast<std::uint8_t*>(&devmode);
    // Each 4-byte word from offset 256 to the end holds its own offset, so the reference log shows
    // which bytes each traced field was read from.
    for (std::uint32_t off = 256; off < sizeof(devmode); off += 4) std::memcpy(bytes + off, &off, 4);
    std::memcpy(subnet.Subnet, "192.168.100.255X", 16);   // no terminating zero
    std::memset(printer.PortName, 'P', 32);                // runs into the next field
    std::strcpy(printer.IPAddress, "10.0.0.7");
    std::strcpy(printer.Model, "K31");
    std::strcpy(printer.MACAddress, "00:11:22:33:44:55");
    // Prints as (DWORD)-2 through the signed cast.
    printer.PortHandle = 0xFFFFFFFE;
    printer.Printer_installed = 1;
  }
};

void traceEverything(CSpy& spy, const Records& r) {
  spy.OutputData(-5);
  spy.OutputData(DWORD{4294967295u});
  spy.OutputData(1234567L);
  spy.OutputData(std::string("hello"));
  const BYTE bytes[3] = {0x0A, 0xFF, 0x03};
  spy.OutputData(bytes, 3);
  // A null pointer with a nonzero count must print NULL without reading any bytes.
  spy.OutputData(static_cast<const BYTE*>(nullptr), 3);
  spy.OutputData(&r.ink);
  spy.OutputData(&r.align);
  spy.OutputData(&r.status);
  spy.OutputData(&r.port);
  spy.OutputData(&r.devmode);
  spy.OutputData(&r.proxy);
  spy.OutputData(&r.subnet);
  spy.OutputData(&r.printer);
}

}  // namespace

TEST_F(Tracer, EveryRecordDumpMatchesTheReferenceLog) {
  SwitchTo(1);
  Records records;
  {
    FixedClockSpy spy;
    EXPECT_EQ(spy.LogPath(), "c:\\qntrgui.log");
    traceEverything(spy, records);
  }
  const std::string want = readFile(QUL_SPY_REFERENCE);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(readFile(LogFile()), want);
  // Switch 1 writes only the file, so no box is recorded.
  EXPECT_FALSE(fs::exists(BoxLog()));
}

// Each tracer opens the file with O_APPEND, so the second run's entry follows the first's instead
// of replacing it.
TEST_F(Tracer, EntriesAppendAcrossRuns) {
  SwitchTo(1);
  {
    FixedClockSpy first;
    first.OutputData(1);
  }
  {
    FixedClockSpy second;
    second.OutputData(2);
  }
  EXPECT_EQ(readFile(LogFile()), "09:05:07 <March 04, 2026>  (int)1\n09:05:07 <March 04, 2026>  (int)2\n");
}

TEST_F(Tracer, SwitchValuesChooseFileAndBox) {
  struct Case {
    bool set;
    DWORD value;
    bool file;
    bool box;
  };
  const Case cases[] = {{true, 1, true, false}, {true, 2, false, true}, {true, 3, true, true},
                        {true, 0, false, false}, {true, 4, false, false}, {false, 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(LogFile());
    fs::remove(BoxLog());
    // The key is removed on every pass so one case's switch never carries into the next.
    registry::deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON");
    if (c.set) SwitchTo(c.value);
    {
      FixedClockSpy spy;
      EXPECT_EQ(spy.IsActive(), c.file || c.box);
      spy.OutputData(-5);
      spy.OutputData(std::string("second"));
    }
    EXPECT_EQ(fs::exists(LogFile()), c.file);
    const std::string boxes = fs::exists(BoxLog()) ? readFile(BoxLog()) : "";
    if (c.box) {
      // Each box text ends in the entry's own newline, hence the blank line before each separator.
      EXPECT_EQ(boxes,
                "GUI debug: 09:05:07 <March 04, 2026>  (int)-5\n\n--\n"
                "GUI debug: 09:05:07 <March 04, 2026>  (char)second\n\n--\n");
    } else {
      EXPECT_EQ(boxes, "");
    }
  }
}

TEST_F(Tracer, ASwitchOfTheWrongTypeLeavesTracingOff) {
  // A string "3" is not a DWORD, so ReadDword throws and the constructor leaves tracing off.
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON", "GUILOG", "3"), ERROR_SUCCESS);
  FixedClockSpy spy;
  EXPECT_FALSE(spy.IsActive());
}

TEST_F(Tracer, AnUnopenableLogIsTriedAgainAtTheNextEntry) {
  SwitchTo(3);
  // A directory at the log path makes the open fail, while the box output still works.
  fs::create_directories(LogFile());   // a folder where the file should be
  FixedClockSpy spy;
  spy.OutputData(1);
  EXPECT_TRUE(fs::is_directory(LogFile()));
  EXPECT_NE(readFile(BoxLog()).find("(int)1"), std::string::npos);   // the box still shows
  fs::remove(LogFile());
  spy.OutputData(2);
  // Only the second entry reaches the file; the first was dropped, not kept for later.
  EXPECT_EQ(readFile(LogFile()), "09:05:07 <March 04, 2026>  (int)2\n");
}
