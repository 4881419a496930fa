// Command lines by the Windows rules.
//
// The program name (first token) ends at the first blank or tab, or, when it
// starts with a quote, at the next quote; backslashes mean nothing in it.
// For every further argument:
//   - blanks and tabs outside quotes separate arguments;
//   - 2n backslashes before a quote give n backslashes and the quote opens or
//     closes a quoted part; 2n+1 backslashes before a quote give n backslashes
//     and a literal quote; backslashes not before a quote are literal;
//   - inside a quoted part, two quotes in a row give one literal quote and the
//     part goes on.
#include <fstream>
#include <iterator>

#include "platform/process/process.h"

namespace qul {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view s, std::size_t* i) {
  while (*i < s.size() && isBlank(s[*i])) ++*i;
}

std::string programToken(std::string_view s, std::size_t* i) {
  std::string out;
  if (*i < s.size() && s[*i] == '"') {
    std::size_t end = s.find('"', *i + 1);
    if (end == std::string_view::npos) end = s.size();
    out.assign(s.substr(*i + 1, end - *i - 1));
    *i = end < s.size() ? end + 1 : end;
  } else {
    std::size_t start = *i;
    while (*i < s.size() && !isBlank(s[*i])) ++*i;
    out.assign(s.substr(start, *i - start));
  }
  return out;
}

std::string argumentToken(std::string_view s, std::size_t* i) {
  std::string out;
  bool quoted = false;
  while (*i < s.size()) {
    const char c = s[*i];
    if (c == '\\') {
      std::size_t count = 0;
      while (*i < s.size() && s[*i] == '\\') {
        ++count;
        ++*i;
      }
      if (*i < s.size() && s[*i] == '"') {
        out.append(count / 2, '\\');
        if (count % 2 == 1) {
          out.push_back('"');
          ++*i;
        }
      } else {
        out.append(count, '\\');
      }
    } else if (c == '"') {
      if (quoted && *i + 1 < s.size() && s[*i + 1] == '"') {
        out.push_back('"');
        *i += 2;
      } else {
        quoted = !quoted;
        ++*i;
      }
    } else if (isBlank(c) && !quoted) {
      break;
    } else {
      out.push_back(c);
      ++*i;
    }
  }
  return out;
}

bool needsQuotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
}

std::string quoteArgument(const std::string& arg) {
  if (!needsQuotes(arg)) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');   // before the closing quote
  out.push_back('"');
  return out;
}

}  // namespace

std::vector<std::string> CommandLineToArgv(std::string_view commandLine) {
  std::vector<std::string> args;
  std::size_t i = 0;
  skipBlanks(commandLine, &i);
  if (i >= commandLine.size()) return args;
  args.push_back(programToken(commandLine, &i));
  for (;;) {
    skipBlanks(commandLine, &i);
    if (i >= commandLine.size()) break;
    args.push_back(argumentToken(commandLine, &i));
  }
  return args;
}

std::string ArgvToCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t n = 0; n < args.size(); ++n) {
    if (n > 0) out.push_back(' ');
    // The program name cannot carry a quote; it is only enclosed when needed.
    out += n == 0 ? (needsQuotes(args[0]) ? "\"" + args[0] + "\"" : args[0]) : quoteArgument(args[n]);
  }
  return out;
}

std::string GetCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return ArgvToCommandLine(args);
}

}  // namespace qul
