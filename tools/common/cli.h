// Command-line helpers shared by the rendering tools.
#pragma once

#include <string>

namespace qul::tools {

// Exit statuses the tools share.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the work could not be done (bad input file, refused page, ...)
constexpr int kExitUsage = 2;   // bad arguments

// A whole decimal integer within lo..hi; nothing else is taken (no sign
// wrap-around, no trailing text).
bool parseInt(const std::string& text, long lo, long hi, int& out);
// A finite decimal number within lo..hi.
bool parseNumber(const std::string& text, double lo, double hi, double& out);
// The value after option argv[i]: advances i and returns true, or returns
// false with message set when the option is the last argument.
bool takeValue(int argc, char** argv, int& i, std::string& value, std::string& message);

// "option --name takes a whole number from lo to hi, not 'text'".
std::string rangeMessage(const std::string& option, long lo, long hi, const std::string& text);

}  // namespace qul::tools
