// How the tool splits its command line and which option it takes from it.
#include "regtool/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qul::regtool;

TEST(RegToolCommandLine, Tokens) {
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"-c", {"c"}},
      {"/i qnmo \"Quillon K29 PortMonitor\"", {"i", "qnmo", "Quillon K29 PortMonitor"}},
      {"i,qnmo,\"Name\"", {"i", "qnmo", "Name"}},
      {"-i\tqnmo\nName with blanks", {"i", "qnmo", "Name with blanks"}},
      {"/i qnmo \"A\" \"B\"", {"i", "qnmo", "A", " ", "B"}},   // blanks between quoted words are a token
      {"/i qnmo - x", {"i", "qnmo", "- x"}},                  // from the third token on, "-" and blanks stay
      {"/i qn-mo \"A\"", {"i", "qn", "mo ", "A"}},
      {"//--c", {"c"}},
      {"/copy", {"copy"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.line), c.tokens) << c.line;
}

TEST(RegToolCommandLine, OptionNeedsOneOrThreeTokensAndAKnownFirstCharacter) {
  struct Case {
    std::string line;
    std::optional<char> option;
  };
  const Case cases[] = {
      {"/c", 'c'},
      {"-i", 'i'},
      {"r", 'r'},
      {"/u", 'u'},
      {"/d", 'd'},
      {"/copy", 'c'},                                   // only the first character counts
      {"/i qnmo \"Quillon K29 PortMonitor\"", 'i'},     // three tokens
      {"/x", std::nullopt},
      {"/I", std::nullopt},                             // options are lower case
      {"", std::nullopt},                               // no token
      {"/i qnmo", std::nullopt},                        // two tokens
      {"/i qnmo \"A\" \"B\"", std::nullopt},            // more than three
      {"--help", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOption(tokenize(c.line)), c.option) << c.line;
}
