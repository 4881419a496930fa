/*
 * Implements the command-line helpers: range-bounded integer and number parsing that reject any
 * trailing text, taking an option's value from argv, and the standard out-of-range message.
 */
#include "tools/common/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qul::tools {

bool parseInt(const std::string& text, long lo, long hi, int& out) {
  // The character filter rejects leading spaces, hex and other forms before strtol, which would
  // otherwise skip whitespace or read a prefix.
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // errno catches values beyond long and *end catches trailing text such as "12x"; the range check
  // keeps the cast to int exact when lo..hi fit in int.
  if (*end != '\0' || errno != 0 || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseNumber(const std::string& text, double lo, double hi, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool takeValue(int argc, char** argv, int& i, std::string& value, std::string& message) {
  if (i + 1 >= argc) {
    message = std::string("option ") + argv[i] + " needs a value (see --help)";
    return false;
  }
  value = argv[++i];
  return true;
}

std::string rangeMessage(const std::string& option, long lo, long hi, const std::string& text) {
  return "option " + option + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
         ", not '" + text + "'";
}

}  // namespace qul::tools
