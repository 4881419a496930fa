// The utility's windows for real: the host program runs against a print
// server with three simulated adapters and writes every window as a PNG; the
// pictures are then checked (sizes, the banner, the row icons).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/tarnps/tarnps.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"
#include "tests/client/client_fixture.h"
#include "tests/com/installation.h"
#include "tests/support/temp_root.h"
#include "tools/tarnsim/simulator.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// The port the server names the first adapter's after its model and MAC.
constexpr const char* kFirstPort = "Quillon_K31_0a0001";

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  bool load(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
  }
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // How many pixels of the rectangle have this colour.
  int count(int x0, int y0, int w, int h, std::array<int, 3> colour) const {
    int n = 0;
    for (int y = y0; y < y0 + h && y < height; ++y) {
      for (int x = x0; x < x0 + w && x < width; ++x) n += at(x, y) == colour;
    }
    return n;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UtilityWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUL_PLATFORM", "98", 1);
    ::setenv("QUL_MSGBOX_ANSWER", "ok", 1);
    // Three simulated adapters on loopback, found by the server program's
    // search through the client library; a printer is installed on the first.
    ::setenv("QUL_INTERFACES", "127.0.0.1/16", 1);
    sim_ = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, root_.path().string()});
    const struct {
      const char* address;
      const char* mac;
    } adapters[] = {{"127.0.0.21", "0004010a0001"}, {"127.0.0.22", "0004010a0002"}, {"127.0.0.23", "0004010a0003"}};
    for (const auto& a : adapters) {
      tarnsim::AdapterConfig c;
      c.address = a.address;
      c.mac = a.mac;
      c.identification = tarnsim::identificationFor(comtest::kModel);
      std::string error;
      ASSERT_TRUE(sim_->addAdapter(c, &error)) << error;
    }
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    ::setenv("QUL_ADAPTER_PORT", std::to_string(sim_->port()).c_str(), 1);
    comtest::install((testing_support::binDir() / "qnmotarnsrv").string(), {});
    tarnps::registerInterfaces((testing_support::binDir() / "qnmotarnps.so").string(), comtest::kServerIid,
                               comtest::kSinkIid);
    // The search list: two subnets (both on loopback: the search sends to them) and two entries that are no
    // address, one too long for the page to show.
    for (const char* subnet : {"127.0.0.255", "127.3.255.255", "not-an-address", "a-name-too-long-to-show"}) {
      registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods\\Shared\\HBN1\\Search", subnet, "");
    }
    // A printer is installed on the first adapter's port.
    DRIVER_INFO_3 driver{};
    driver.cVersion = 0x400;
    driver.pName = const_cast<char*>("Quillon K31");
    driver.pDriverPath = const_cast<char*>("QNTRdrv.drv");
    driver.pDependentFiles = const_cast<char*>("\0");
    ASSERT_TRUE(AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&driver))) << GetLastError();
    PRINTER_INFO_2 printer{};
    printer.pPrinterName = const_cast<char*>("Quillon K31 (office)");
    printer.pPortName = const_cast<char*>(kFirstPort);
    printer.pDriverName = const_cast<char*>("Quillon K31");
    HANDLE added = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&printer));
    ASSERT_NE(added, nullptr) << GetLastError();
    ClosePrinter(added);
    // The server's log tells what the search did when the test fails.
    registry::setDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Logger", "startLog", 1);
  }
  void TearDown() override {
    // The server ends with its last client; wait for it before the root goes.
    for (int pid : clienttest::serverProcesses("qnmotarnsrv")) EXPECT_TRUE(clienttest::waitGone(pid, 60000));
    if (sim_) sim_->stop();
    for (const char* v : {"QUL_MSGBOX_ANSWER", "QUL_PLATFORM", "QUL_INTERFACES", "QUL_ADAPTER_PORT"}) ::unsetenv(v);
  }
  DWORD Run(const std::string& commandLine) {
    STARTUPINFO startup;
    PROCESS_INFORMATION child;
    if (!CreateProcess(nullptr, commandLine, 0, nullptr, &startup, &child)) return 0xFFFFFFFF;
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 600000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code;
  }
  testing_support::TempRoot root_;
  std::unique_ptr<tarnsim::Simulator> sim_;
};

}  // namespace

TEST(UtilityWithoutInstallation, ScreenshotsSayWhatIsMissingAndEnd) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run through tests/ui/with_display.sh";
  testing_support::TempRoot root;
  ::setenv("QUL_MSGBOX_ANSWER", "ok", 1);
  const fs::path err = root.path() / "qutil.err";
  const std::string command = "exec " + (testing_support::binDir() / "qutil").string() + " --screenshots '" +
                              (root.path() / "shots").string() + "' 2>'" + err.string() + "' </dev/null";
  const int status = std::system(command.c_str());
  ::unsetenv("QUL_MSGBOX_ANSWER");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_NE(slurp(err).find("qutil: The print server is not installed in the host root " + root.path().string()),
            std::string::npos)
      << slurp(err);
}

TEST_F(UtilityWindows, EveryWindowIsDrawnFromWhatTheServerFound) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run through tests/ui/with_display.sh";
  const fs::path shots = root_.path() / "shots";
  std::printf("host root: %s\n", root_.path().c_str());
  const DWORD code = Run(ArgvToCommandLine({(testing_support::binDir() / "qutil").string(), "--screenshots",
                                            shots.string()}));
  const std::string notes = slurp(shots / "shots.txt");
  // Kept for a person to look at.
  const fs::path keep = testing_support::binDir().parent_path() / "ui-shots";
  fs::create_directories(keep);
  for (const auto& e : fs::directory_iterator(shots)) {
    fs::copy_file(e.path(), keep / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(code, 0u) << notes << slurp(hostroot::runDir() / "messagebox.log");
  EXPECT_NE(notes.find("adapters listed: 3"), std::string::npos) << notes << slurp(hostroot::driveRoot() / "qnmo.log");
  EXPECT_NE(notes.find("adapters listed: 3"), std::string::npos) << notes;
  // The installed printer's port is the first adapter's, named after its
  // model and MAC; the other two have no printer.
  for (const char* want : {"image=0 | Quillon_K31_0a0001 | 127.0.0.21 | Quillon_K31 | 0004010a0001",
                           "image=1 | No printer | 127.0.0.22 |  | 0004010a0002",
                           "image=1 | No printer | 127.0.0.23 |  | 0004010a0003"}) {
    EXPECT_NE(notes.find(want), std::string::npos) << want << "\n" << notes
                                                   << slurp(hostroot::driveRoot() / "qnmo.log");
  }
  // The server's entries are all kept: those that fit the page are offered, a longer one is named.
  EXPECT_NE(notes.find("subnets offered: 127.0.0.255 127.3.255.255 not-an-address\n"), std::string::npos) << notes;
  EXPECT_NE(slurp(hostroot::runDir() / "messagebox.log").find("kept unchanged: a-name-too-long-to-show"),
            std::string::npos);
  struct Shot {
    const char* file;
    int width, height;
  };
  const Shot expected[] = {{"adapter-page.png", 560, 396},  {"address-editor.png", 340, 170},
                           {"subnet-editor.png", 380, 300}, {"status-box.png", 340, 80},
                           {"job-status-options.png", 420, 330}, {"version.png", 440, 260},
                           {"ink-tanks.png", 680, 520}};
  for (const Shot& s : expected) {
    Image image;
    ASSERT_TRUE(image.load(shots / s.file)) << s.file;
    EXPECT_EQ(image.width, s.width) << s.file;
    EXPECT_EQ(image.height, s.height) << s.file;
    // A drawn window has text and frames: many pixels differ from its corner.
    const int plain = image.count(0, 0, image.width, image.height, image.at(image.width - 1, image.height - 1));
    EXPECT_GT(image.width * image.height - plain, image.width * image.height / 50) << s.file << " looks blank";
  }
  Image page;
  ASSERT_TRUE(page.load(shots / "adapter-page.png"));
  EXPECT_EQ(page.at(8, 0), (std::array<int, 3>{22, 78, 150}));   // the banner's top row
  // The row icons sit in the list's icon column: the unconfigured-looking grey
  // body of picture 9026 or the blue body of picture 9028, three rows of them.
  const int blue = page.count(16, 104, 24, 180, {70, 130, 200});
  const int grey = page.count(16, 104, 24, 180, {170, 170, 170});
  EXPECT_GE(blue, 30) << "icons: blue " << blue << " grey " << grey;
  EXPECT_GE(grey, 2 * 30) << "icons: blue " << blue << " grey " << grey;
  Image tanks;
  ASSERT_TRUE(tanks.load(shots / "ink-tanks.png"));
  EXPECT_GT(tanks.count(0, 0, 340, 520, {0, 170, 230}), 200);   // cyan ink in the current display
  EXPECT_GT(tanks.count(340, 0, 340, 520, {0, 170, 230}), 200);
}
