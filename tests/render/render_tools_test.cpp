// rcprint and streamview run as programs: image in, command stream out, the
// printed page back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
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
  // Splitting on whitespace means no single word can hold a blank, so every path passed here must
  // be free of blanks. An empty `args` string yields no arguments at all.
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  // The tool is looked up by its bare name in the build's binary folder. The result's status, out
  // and err fields are what every check below inspects.
  return testing_support::runProgram(testing_support::binDir() / tool, words);
}

// Each of the three programs must answer --help with status 0 and a text holding both a "Usage:"
// line and an "Exit status" section.
TEST(RenderTools, HelpDocumentsBothPrograms) {
  testing_support::TempRoot root;
  for (const char* tool : {"rcprint", "streamview", "pagecompare"}) {
    const ToolRun r = run(root, tool, "--help");
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << tool;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << tool;
  }
  // An unknown option must end with status 2, the usage-error code. streamview with no arguments
  // at all also gets 2, because it has no stream to read.
  EXPECT_EQ(run(root, "rcprint", "--bogus x y").status, 2);
  EXPECT_EQ(run(root, "streamview", "").status, 2);
}

TEST(RenderTools, ImageToStreamToPrintedPage) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  struct Case { const char* args; const char* mode; };
  // Each row pairs rcprint options with the "mode class" text streamview must print for the
  // resulting stream. For example, resolution 0 with 6 cartridges must read back as "mode class
  // 6".
  const Case cases[] = {{"--resolution 0 --cartridges 6", "mode class 6"},
                        {"--resolution 2 --cartridges 4 --quality 2", "mode class 7"},
                        {"--resolution 3 --cartridges 1 --raw", "mode class 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // --write-sample takes in.png as its value and saves the generated sample there. page.qs, the
    // last word, is where the command stream is written.
    const ToolRun p = run(root, "rcprint",
                      std::string(c.args) + " --quiet --sample --sample-size 1x1 --write-sample " +
                          (dir / "in.png").string() + " " + (dir / "page.qs").string());
    ASSERT_EQ(p.status, 0) << p.err;
    // Renders the stream back to out.png. The summary on standard output is what the next three
    // checks search.
    const ToolRun v = run(root, "streamview", "--png " + (dir / "out.png").string() + " " + (dir / "page.qs").string());
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find("1 pages"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find(c.mode), std::string::npos) << v.out;
    // No part of the stream may be reported as falling off the page.
    EXPECT_EQ(v.out.find("off the page"), std::string::npos) << v.out;
    // A file over 100 bytes is the bar for a real rendered image rather than an empty or
    // near-empty file.
    EXPECT_GT(fs::file_size(dir / "out.png"), 100u);
  }
  // The saved sample goes back in as an ordinary image.
  const ToolRun again = run(root, "rcprint", "--quiet " + (dir / "in.png").string() + " " + (dir / "again.qs").string());
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST(RenderTools, ViewerReportsAMalformedStreamWithItsOffset) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  // A valid stream is built first, so the cut below ends a real command sequence partway through.
  ASSERT_EQ(run(root, "rcprint", "--quiet --sample --sample-size 1x1 " + (dir / "page.qs").string()).status, 0);
  const std::string data = readFile(dir / "page.qs");
  // Keeping only the first half (e.g. 400 of 800 bytes) ends the stream mid-command. The viewer
  // must then return 1 and name the byte offset where parsing stopped.
  std::ofstream(dir / "cut.qs", std::ios::binary) << data.substr(0, data.size() / 2);
  const ToolRun v = run(root, "streamview", (dir / "cut.qs").string());
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("malformed stream at byte"), std::string::npos) << v.err;
  // Plain text under a .png name checks that rcprint judges the file by its content, not by its
  // extension.
  std::ofstream(dir / "notpng.png") << "not an image";
  const ToolRun bad = run(root, "rcprint", (dir / "notpng.png").string() + " " + (dir / "x.qs").string());
  EXPECT_EQ(bad.status, 1);  // the work failed; 2 is for bad usage
  EXPECT_NE(bad.err.find("not a readable PNG"), std::string::npos) << bad.err;
  // An empty file holds no stream: an error, not "0 pages".
  std::ofstream(dir / "empty.qs", std::ios::binary).flush();
  const ToolRun empty = run(root, "streamview", (dir / "empty.qs").string());
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("empty"), std::string::npos) << empty.err;
}

}  // namespace

namespace {

// Runs a tool and checks its status and that standard error names the fault.
void expectRefused(const testing_support::TempRoot& root, const std::string& tool, const std::string& args,
                   int status, const std::string& message) {
  // The message is searched for as a substring, so only the start or a core phrase of the expected
  // text needs to match.
  const ToolRun r = run(root, tool, args);
  EXPECT_EQ(r.status, status) << tool << " " << args << ": " << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << tool << " " << args << ": " << r.err;
}

}  // namespace

// rcprint and streamview must reject out-of-range or non-numeric values before doing any work.
// pagecompare cases cover a bad value and a missing operand.
TEST(RenderTools, BadArgumentsAreRefusedWithTheOptionAndItsRange) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  const std::string out = (dir / "x.qs").string();
  struct Case {
    const char* tool;
    std::string args;
    const char* message;
  };
  // Where a message quotes the value, as in "not '255'", the tool must echo the rejected text back
  // exactly as it was typed.
  const Case cases[] = {
      {"rcprint", "--resolution 255 --sample " + out, "--resolution takes a whole number from 0 to 6, not '255'"},
      {"rcprint", "--resolution abc --sample " + out, "--resolution takes a whole number from 0 to 6"},
      {"rcprint", "--cartridges 5 --sample " + out, "--cartridges takes 1, 3, 4 or 6, not '5'"},
      {"rcprint", "--quality 3 --sample " + out, "--quality takes a whole number from 1 to 2"},
      {"rcprint", "--align 15 --sample " + out, "--align takes a whole number from 0 to 14"},
      {"rcprint", "--media 256 --sample " + out, "--media takes a whole number from 0 to 255"},
      {"rcprint", "--sample-size 1e-9x1e-9 --sample " + out, "--sample-size takes WIDTHxLENGTH in inches"},
      {"rcprint", "--sample-size 8.5 --sample " + out, "--sample-size takes WIDTHxLENGTH"},
      {"rcprint", "--o2 -1 --sample " + out, "--o2 takes a whole number from 0 to 255"},
      {"streamview", "--scale 46341 " + out, "--scale takes a whole number from 1 to 64, not '46341'"},
      {"streamview", "--scale 0 " + out, "--scale takes a whole number from 1 to 64"},
      {"streamview", "--scale -1 " + out, "--scale takes a whole number from 1 to 64"},
      {"streamview", "--scale abc " + out, "--scale takes a whole number from 1 to 64"},
      {"streamview", "--class 3 " + out, "--class takes 0, 1, 2, 4 or 9"},
      {"pagecompare", "--blur -1 a.png b.png", "--blur takes a number"},
      {"pagecompare", "only-one.png", "give the document and the printed page"},
  };
  // Every case is a usage fault, so each must exit with 2 rather than 1.
  for (const Case& c : cases) expectRefused(root, c.tool, c.args, 2, c.message);
  // No refused rcprint run may create the output stream, even though each one names it on the
  // command line.
  EXPECT_FALSE(fs::exists(out));
}

TEST(RenderTools, ViewerRefusesAFolderAsStreamAndAMissingPlanesFolder) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  // A folder given as the stream: a clear message, not an abort.
  expectRefused(root, "streamview", dir.string(), 2, "is a folder, not a command stream");
  // A half-inch sample provides the stream for the --planes checks below.
  ASSERT_EQ(run(root, "rcprint", "--quiet --sample --sample-size 0.5x0.5 " + (dir / "p.qs").string()).status, 0);
  // Planes into a folder that does not exist: refused before anything is read.
  expectRefused(root, "streamview", "--planes " + (dir / "missing").string() + " " + (dir / "p.qs").string(), 2,
                "does not exist");
  // The refused run must not create the folder on its own.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // Into one that does: every plane lands there.
  fs::create_directories(dir / "planes");
  const ToolRun ok = run(root, "streamview", "--planes " + (dir / "planes").string() + " " + (dir / "p.qs").string());
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Plane files are named by page and colour. page1-black.pbm is the black plane of the single
  // page.
  EXPECT_TRUE(fs::exists(dir / "planes" / "page1-black.pbm"));
}

TEST(RenderTools, PrintedPageIsComparedWithTheDocument) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  // A small sample page at the default mode, through the programs as the demo runs them.
  ASSERT_EQ(run(root, "rcprint", "--quiet --sample --sample-size 2x2 --write-sample " + (dir / "doc.png").string() +
                                     " " + (dir / "p.qs").string())
                .status,
            0);
  // The viewer's summary must report 150 x 150 dpi, the same figure pagecompare is given with
  // --printed-dpi so the two images are matched at that resolution.
  const ToolRun v = run(root, "streamview", "--png " + (dir / "printed.png").string() + " --scale 4 " +
                                                (dir / "p.qs").string());
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("150 x 150 dpi"), std::string::npos) << v.out;
  const ToolRun c = run(root, "pagecompare", "--printed-dpi 150 --picture " + (dir / "sbs.png").string() + " " +
                                                 (dir / "doc.png").string() + " " + (dir / "printed.png").string());
  ASSERT_EQ(c.status, 0) << c.err;
  double mean = 0, p95 = 0;
  // The report must start with the exact "mean dE2000 …, 95th percentile …" wording. sscanf
  // returning 2 proves both numbers were read.
  ASSERT_EQ(std::sscanf(c.out.c_str(), "mean dE2000 %lf, 95th percentile %lf", &mean, &p95), 2) << c.out;
  // A mean colour difference below 6 dE2000 is accepted as a faithful print of this sample.
  EXPECT_LT(mean, 6.0) << c.out;
  // Over 1000 bytes shows the side-by-side picture asked for with --picture was actually written.
  EXPECT_GT(fs::file_size(dir / "sbs.png"), 1000u);
  // The same page against a blank one is far off, and a limit turns that into a failure.
  const ToolRun far = run(root, "pagecompare", "--printed-dpi 150 --max-mean 6 " + (dir / "doc.png").string() + " " +
                                                   (dir / "doc.png").string());
  EXPECT_EQ(far.status, 1) << far.out << far.err;
}
