/*
 * Splits the tool's argument text into tokens with a strtok-like scanner that is handed new
 * delimiters after the second token. It then takes the option letter from those tokens.
 */
#include "regtool/command_line.h"

namespace qul::regtool {

namespace {

// Delimiters for the option and the model prefix.
constexpr std::string_view kOptionDelimiters = " ,\t\n/-";
constexpr std::string_view kNameDelimiters = "\"";

// The next token from `text` at `pos`, as the C library's strtok finds it.
std::optional<std::string> nextToken(std::string_view text, std::size_t* pos, std::string_view delimiters) {
  // Leading delimiters are skipped; finding only delimiters ends the scan.
  std::size_t at = text.find_first_not_of(delimiters, *pos);
  if (at == std::string_view::npos) {
    *pos = text.size();
    return std::nullopt;
  }
  std::size_t end = text.find_first_of(delimiters, at);
  if (end == std::string_view::npos) end = text.size();
  *pos = end < text.size() ? end + 1 : end;
  return std::string(text.substr(at, end - at));
}

}  // namespace

std::vector<std::string> tokenize(std::string_view arguments) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  for (;;) {
    const std::string_view delimiters = tokens.size() < 2 ? kOptionDelimiters : kNameDelimiters;
    std::optional<std::string> token = nextToken(arguments, &pos, delimiters);
    if (!token) return tokens;
    tokens.push_back(std::move(*token));
  }
}

std::optional<char> parseOption(const std::vector<std::string>& tokens) {
  if (tokens.size() != 1 && tokens.size() != 3) return std::nullopt;
  // A token always holds at least one non-delimiter character, so front() has a character to read.
  const char option = tokens.front().front();
  switch (option) {
    case 'c':
    case 'i':
    case 'r':
    case 'u':
    case 'd':
      return option;
    default:
      return std::nullopt;
  }
}

}  // namespace qul::regtool
