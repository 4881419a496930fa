/*
 * Parses an INI-form text file into memory once and answers lookups from the stored lines. load()
 * keeps every line with its trailing CR removed and records each header's line index under its
 * upper-cased name. getString and sectionNames rescan the lines, while sectionLines jumps straight
 * to the recorded header. Every lookup works on what the last load() left, which is nothing after
 * a failed load.
 */
#include "updater/profile.h"

#include <fstream>
#include <iterator>

#include "updater/text.h"

namespace qul::updater {

namespace {

// The section name of a header line ("[name]"), or nothing.
std::optional<std::string> headerName(const std::string& line) {
  std::string_view t = trimBlanks(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  // Without a closing bracket the rest of the line is the name: "[ ROOT ]" and "[ROOT" both give
  // "ROOT".
  std::string_view name = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
  return std::string(trimBlanks(name));
}

std::string unquote(std::string_view v) {
  // Only a matching pair is removed: 'x' gives x, while "x' stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

}  // namespace

ProfileFile::LoadResult ProfileFile::load(const std::filesystem::path& path) {
  // Cleared first, so a file that is missing or too large leaves an empty profile.
  lines_.clear();
  headers_.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return LoadResult::notFound;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return LoadResult::notFound;
  if (size > kMaxProfileBytes) return LoadResult::tooLarge;
  std::ifstream in(path, std::ios::binary);
  if (!in) return LoadResult::notFound;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // emplace keeps an existing entry, so a repeated section name keeps the index of its first
    // header.
    if (auto name = headerName(line)) headers_.emplace(toUpper(*name), lines_.size());
    lines_.push_back(std::move(line));
  }
  return LoadResult::ok;
}

std::optional<std::string> ProfileFile::getString(const std::string& section, const std::string& key,
                                                  std::size_t maxChars) const {
  bool inSection = false;
  for (const auto& line : lines_) {
    if (auto name = headerName(line)) {
      if (inSection) return std::nullopt;   // only the first section of that name
      inSection = equalsNoCase(*name, section);
      continue;
    }
    if (!inSection) continue;
    std::string_view t = trimBlanks(line);
    // Lines starting with ';' are skipped here but not in sectionLines.
    if (t.empty() || t.front() == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equalsNoCase(trimBlanks(t.substr(0, eq)), key)) continue;
    std::string value = unquote(trimBlanks(t.substr(eq + 1)));
    if (value.size() > maxChars) value.resize(maxChars);
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> ProfileFile::sectionNames(std::size_t bufferSize) const {
  std::vector<std::string> names;
  std::size_t used = 1;   // the closing NUL of the list
  for (const auto& line : lines_) {
    auto name = headerName(line);
    if (!name) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || equalsNoCase(n, *name);
    if (seen) continue;
    // Stops at the first name that does not fit, even when later ones are shorter. With bufferSize
    // 10, "AB" takes used from 1 to 4 and "CDEF" takes it to 9; "G" would need 11, so the list
    // ends there.
    if (used + name->size() + 1 > bufferSize) break;
    used += name->size() + 1;
    names.push_back(*name);
  }
  return names;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ProfileFile::sectionLines(
    const std::string& section) const {
  auto header = headers_.find(toUpper(section));
  if (header == headers_.end()) return std::nullopt;
  auto it = lines_.begin() + static_cast<std::ptrdiff_t>(header->second);
  std::vector<std::pair<std::string, std::string>> result;
  for (++it; it != lines_.end(); ++it) {
    std::string_view t = trimBlanks(*it);
    if (t.empty()) continue;
    if (t.front() == '[') break;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys and values are trimmed but not unquoted, and a ';' line holding '=' comes back as a
    // pair.
    result.emplace_back(std::string(trimBlanks(t.substr(0, eq))), std::string(trimBlanks(t.substr(eq + 1))));
  }
  return result;
}

}  // namespace qul::updater
