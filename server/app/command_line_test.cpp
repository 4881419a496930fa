/*
 * Tests the option text cut at the first dash, the splitting at blanks and quotes, the
 * case-insensitive matching and the mode priority.
 */
#include "server/app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qul::app {

TEST(CommandLine, OptionsStartAtTheFirstDashAndSplitAtBlanks) {
  EXPECT_EQ(optionText("no options here"), " ");
  EXPECT_EQ(optionText(""), " ");
  EXPECT_EQ(optionText("junk -i -u"), "-i -u");
  EXPECT_EQ(splitOptionTokens("-i  \"-u x\" -v"), (std::vector<std::string>{"-i", "-u x", "-v"}));
  // An unclosed quote yields the rest of the text as one token.
  EXPECT_EQ(splitOptionTokens("\"-u"), (std::vector<std::string>{"-u"}));
  EXPECT_TRUE(splitOptionTokens(" ").empty());
}

TEST(CommandLine, TokensSelectTheModeInPriorityOrder) {
  struct Case {
    const char* line;
    ServerMode mode;
  };
  // "-u -i" gives kInstall whatever the order, since install is checked before uninstall. "-v
  // \"-i\"" starts at -v, so the quoted -i is read as a token.
  const Case cases[] = {
      {"", ServerMode::kRunServer},
      {"-Embedding", ServerMode::kRunServer},
      {"-REGSERVER", ServerMode::kRegServer},
      {"-i -u", ServerMode::kInstall},
      {"-u -i", ServerMode::kInstall},
      {"-unregversion -regversion", ServerMode::kRegVersion},
      {"-u -unregserver", ServerMode::kUnregServer},
      {"-U", ServerMode::kUninstall},
      {"-unregversion", ServerMode::kUnregVersion},
      {"-regserver -i", ServerMode::kRegServer},
      {"-ix -regserverx", ServerMode::kRunServer},
      {"-v \"-i\"", ServerMode::kInstall},
      {"\"-i\"", ServerMode::kRunServer},   // the text starts at the dash: -i" is no option
  };
  for (const Case& c : cases) EXPECT_EQ(selectMode(parseOptions(c.line)), c.mode) << c.line;
}

TEST(CommandLine, UsageIsCountedPerOccurrenceAndVerboseIsAFlag) {
  // -H matches -h without regard to case, so the two usage tokens count as 2.
  ModeFlags f = parseOptions("-i -? -H -v");
  EXPECT_EQ(f.usageRequests, 2);
  EXPECT_TRUE(f.install);
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(parseOptions("-regserver").usageRequests, 0);
}

}  // namespace qul::app
