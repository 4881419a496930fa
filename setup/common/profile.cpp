// Profile files for the installation helpers.
#include <fstream>
#include <sstream>

#include "platform/files/files.h"
#include "setup/common/host.h"

namespace qul::setup {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool sectionLine(const std::string& line, std::string* name) {
  const std::string t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = trim(std::string_view(t).substr(1, close - 1));
  return true;
}

bool writeLines(const fs::path& file, const std::vector<std::string>& lines) {
  const fs::path tmp = file.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\r\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  return !ec;
}

}  // namespace

std::string profileString(std::string_view section, std::string_view key, std::string_view def, DWORD maxChars,
                          std::string_view file) {
  std::string current;
  bool inSection = false;
  for (const std::string& line : readLines(files::resolve(file))) {
    std::string name;
    if (sectionLine(line, &name)) {
      inSection = equalsNoCase(name, section);
      continue;
    }
    if (!inSection) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || !equalsNoCase(trim(std::string_view(line).substr(0, eq)), key)) continue;
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (maxChars == 0) return {};
    return value.substr(0, maxChars);
  }
  return std::string(def.substr(0, maxChars));
}

BOOL writeProfileString(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view file) {
  const fs::path path = files::resolve(file);
  std::vector<std::string> lines = readLines(path);
  const std::string entry = std::string(key) + "=" + std::string(value);
  std::size_t sectionAt = lines.size();
  std::size_t insertAt = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (sectionLine(lines[i], &name)) {
      if (sectionAt != lines.size()) break;
      if (equalsNoCase(name, section)) sectionAt = insertAt = i + 1;
      continue;
    }
    if (sectionAt == lines.size()) continue;
    if (!trim(lines[i]).empty()) insertAt = i + 1;
    const std::size_t eq = lines[i].find('=');
    if (eq != std::string::npos && equalsNoCase(trim(std::string_view(lines[i]).substr(0, eq)), key)) {
      lines[i] = entry;
      return writeLines(path, lines) ? TRUE_ : FALSE_;
    }
  }
  if (sectionAt == lines.size()) {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
  }
  return writeLines(path, lines) ? TRUE_ : FALSE_;
}

std::vector<std::string> profileSections(std::string_view file) {
  std::vector<std::string> names;
  for (const std::string& line : readLines(files::resolve(file))) {
    std::string name;
    if (sectionLine(line, &name)) names.push_back(name);
  }
  return names;
}

}  // namespace qul::setup
