// The registration tool's command line: one option, optionally followed by
// the model prefix and a quoted name ("/i qnmo \"Quillon K29 PortMonitor\"").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qul::regtool {

// Splits the arguments part of the command line into tokens. The first two
// tokens end at a space, comma, tab, newline, "/" or "-"; from the third on
// only double quotes end a token, so a quoted name with spaces stays one
// token. Each token ends at one delimiter, which is consumed; further
// delimiters are skipped before the next token.
std::vector<std::string> tokenize(std::string_view arguments);

// The option character: the first character of the first token, when there
// are exactly one or three tokens and the character is one of c, i, r, u, d.
std::optional<char> parseOption(const std::vector<std::string>& tokens);

}  // namespace qul::regtool
