/*
 * ASCII-only string helpers. The case functions forward to the platform ascii routines, and the
 * trimming functions return views into the caller's storage.
 */
#include "updater/text.h"

#include "platform/base/ascii.h"

namespace qul::updater {

std::string toUpper(std::string_view s) { return ascii::upper(s); }
std::string toLower(std::string_view s) { return ascii::lower(s); }
bool equalsNoCase(std::string_view a, std::string_view b) { return ascii::equalsNoCase(a, b); }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position forever, so the input comes back unchanged.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps it from being matched again: replaceAll("aa", "a",
    // "aa") gives "aaaa".
    pos += to.size();
  }
  return s;
}

std::vector<std::string> split(std::string_view s, std::string_view separators) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Running on to i == size emits the last piece. So "a,,b" split at "," gives "a", "" and "b",
  // and an empty input gives one empty part.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace qul::updater
