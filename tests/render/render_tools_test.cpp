// rcprint and streamview run as programs: image in, command stream out, the
// printed page back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

using ToolRun = testing_support::ProgramRun;
using testing_support::readFile;

// Runs a tool with a time bound; `args` are test-made words separated by blanks.
ToolRun run(const testing_support::TempRoot&, const std::string& tool, const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return testing_support::runProgram(testing_support::binDir() / tool, words);
}

TEST(RenderTools, HelpDocumentsBothPrograms) {
  testing_support::TempRoot root;
  for (const char* tool : {"rcprint", "streamview"}) {
    const ToolRun r = run(root, tool, "--help");
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << tool;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << tool;
  }
  EXPECT_EQ(run(root, "rcprint", "--bogus x y").status, 2);
  EXPECT_EQ(run(root, "streamview", "").status, 2);
}

TEST(RenderTools, ImageToStreamToPrintedPage) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  struct Case { const char* args; const char* mode; };
  const Case cases[] = {{"--resolution 0 --cartridges 6", "mode class 6"},
                        {"--resolution 2 --cartridges 4 --quality 2", "mode class 7"},
                        {"--resolution 3 --cartridges 1 --raw", "mode class 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun p = run(root, "rcprint",
                      std::string(c.args) + " --quiet --sample --sample-size 1x1 --write-sample " +
                          (dir / "in.png").string() + " " + (dir / "page.qs").string());
    ASSERT_EQ(p.status, 0) << p.err;
    const ToolRun v = run(root, "streamview", "--png " + (dir / "out.png").string() + " " + (dir / "page.qs").string());
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find("1 pages"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find(c.mode), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("off the page"), std::string::npos) << v.out;
    EXPECT_GT(fs::file_size(dir / "out.png"), 100u);
  }
  // The saved sample goes back in as an ordinary image.
  const ToolRun again = run(root, "rcprint", "--quiet " + (dir / "in.png").string() + " " + (dir / "again.qs").string());
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST(RenderTools, ViewerReportsAMalformedStreamWithItsOffset) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  ASSERT_EQ(run(root, "rcprint", "--quiet --sample --sample-size 1x1 " + (dir / "page.qs").string()).status, 0);
  const std::string data = readFile(dir / "page.qs");
  std::ofstream(dir / "cut.qs", std::ios::binary) << data.substr(0, data.size() / 2);
  const ToolRun v = run(root, "streamview", (dir / "cut.qs").string());
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("malformed stream at byte"), std::string::npos) << v.err;
  std::ofstream(dir / "notpng.png") << "not an image";
  const ToolRun bad = run(root, "rcprint", (dir / "notpng.png").string() + " " + (dir / "x.qs").string());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("not a readable PNG"), std::string::npos) << bad.err;
}

}  // namespace
