// Test fixture for the registration and copy tool: a private host root whose
// "media" folder holds the tool and the files of an installation, as the
// installer ships them (some compressed). The tool copies them into the
// system directory, starts the server (the real one, or a stand-in that
// records how it was started) and schedules files for deletion at restart.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/lzexpand/szdd.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "regtool/tarnreg_main.h"
#include "regtool/wininit.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace tarnreg_testing {

namespace fs = std::filesystem;
using namespace qul;

constexpr const char* kRuntime = "Software\\Quillon\\Ods\\Local\\qnmo\\Runtime";

// The sixteen files of an installation with the "qnmo" prefix, as named on this host.
inline const std::vector<std::string> kInstalled = {
    "qnmocomm.so", "qnmotarnclient.so", "qnmotarnsrv", "qnmotarnps.so", "qnmotarnmon.so", "qnmo.loc",
    "qnmoih",      "qnmocfg",           "qnmocu.so",   "qnmocur.so",    "qnmogf.so",      "qnmoutil.so",
    "qnmojswr.so", "qnmokvd.hlp",       "qnmoma.cnt",  "qulping",
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void spit(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// An SZDD file holding `data` as literals only: valid for any expander.
inline std::string packLiterals(const std::string& data) {
  std::string out(szdd::kMagic.begin(), szdd::kMagic.end());
  out += 'A';
  out += '\0';
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((data.size() >> shift) & 0xFF);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    out += '\xFF';
    out += data.substr(i, 8);
  }
  return out;
}

// The name of a file's compressed form.
inline std::string packedName(const std::string& name) { return name.substr(0, name.size() - 1) + "_"; }

inline std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class TarnReg : public ::testing::Test {
 protected:
  testing_support::TempRoot root_;
  fs::path media_ = root_.path() / "media";
  fs::path system_ = hostroot::systemDir();
  fs::path tool_ = media_ / "qnmotarnreg";
  std::string out_, err_;
  HANDLE done_ = nullptr;

  void SetUp() override {
    ::setenv("QUL_PLATFORM", "98", 1);
    ::unsetenv("QUL_FAKESRV");
    fs::create_directories(media_);
    done_ = CreateEvent(true, false, "fakesrv done");
    ASSERT_NE(done_, nullptr);
  }
  void TearDown() override { CloseHandle(done_); }

  // Runs the tool in this process, as if it were `tool` (the media folder's
  // copy unless given), keeping what it printed.
  int runTool(const std::string& arguments, const fs::path& tool = {}) {
    std::ostringstream out, err;
    const int code = regtool::tarnregMain((tool.empty() ? tool_ : tool).string(), arguments, out, err);
    out_ = out.str();
    err_ = err.str();
    return code;
  }

  // Runs the built program from the media folder.
  DWORD runProgram(const std::vector<std::string>& arguments) {
    fs::copy_file(testing_support::binDir() / "qnmotarnreg", tool_, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv = {tool_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::runToEnd(tool_.string(), ArgvToCommandLine(argv));
  }

  // Every installation file in the media folder, plain, with its name as content.
  void shipPlainFiles() {
    for (const std::string& name : kInstalled) spit(media_ / name, "content of " + name);
  }

  // The stand-in server, installed in the system directory.
  void installFakeServer() {
    fs::copy_file(testing_support::binDir() / "fake_tarnsrv", system_ / "qnmotarnsrv",
                  fs::copy_options::overwrite_existing);
  }
  std::string serverCalls() const { return slurp(root_.path() / "fakesrv.log"); }
  bool serverDone(DWORD timeoutMs = 60000) const { return WaitForSingleObject(done_, timeoutMs) == WAIT_OBJECT_0; }
};

}  // namespace tarnreg_testing
