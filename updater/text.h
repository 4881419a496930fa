// Small text helpers of the updater (ASCII case rules, as the version file uses).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qul::updater {

std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);
// Trims spaces only.
std::string_view trimSpaces(std::string_view s);
// Trims spaces, tabs, carriage returns and line feeds.
std::string_view trimBlanks(std::string_view s);
// Replaces every occurrence of `from` (compared exactly) with `to`.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Splits at every one of `separators`.
std::vector<std::string> split(std::string_view s, std::string_view separators);

}  // namespace qul::updater
