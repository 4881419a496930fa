/*
 * Reads and writes shell links in the host's text form. Setters check lengths before storing.
 * serialize writes the magic line and each escaped field. parse reads them back into a fresh
 * object that replaces this one only when the magic line matches. Save and Load move that text
 * through a file whose path files::resolve maps to the host.
 */
#include "platform/shell/shell_link.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/files.h"

namespace qul {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "QULLNK 1";

std::string escape(std::string_view value) {
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Only '%' and control bytes are encoded, so bytes from 0x80 up pass through unchanged. A '\n'
    // becomes "%0A" and cannot split a line.
    if (c == '%' || c < 0x20) {
      char hex[4];
      // The four bytes hold '%', two hex digits and the terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both hex digits must lie inside the value, so "a%2" is kept as written.
    if (value[i] == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 && hexDigit(value[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

HRESULT setText(std::string* field, std::string_view value, std::size_t limit) {
  // The limit counts a terminator: a path of MAX_PATH characters is refused, while MAX_PATH - 1 is
  // accepted.
  if (value.size() >= limit) return E_INVALIDARG;
  field->assign(value);
  return S_OK;
}

}  // namespace

HRESULT ShellLink::SetPath(std::string_view target) { return setText(&target_, target, MAX_PATH); }
HRESULT ShellLink::SetArguments(std::string_view arguments) { return setText(&arguments_, arguments, INFOTIPSIZE); }
HRESULT ShellLink::SetDescription(std::string_view description) {
  return setText(&description_, description, INFOTIPSIZE);
}
HRESULT ShellLink::SetWorkingDirectory(std::string_view directory) {
  return setText(&workingDirectory_, directory, MAX_PATH);
}
HRESULT ShellLink::SetIconLocation(std::string_view iconPath, int iconIndex) {
  if (HRESULT hr = setText(&iconLocation_, iconPath, MAX_PATH); FAILED(hr)) return hr;
  iconIndex_ = iconIndex;
  return S_OK;
}

std::string ShellLink::serialize() const {
  std::string out(kMagic);
  out += "\n";
  auto field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += "=";
    out += escape(value);
    out += "\n";
  };
  field("Target", target_);
  field("Arguments", arguments_);
  field("Description", description_);
  field("WorkingDirectory", workingDirectory_);
  field("IconLocation", iconLocation_);
  field("IconIndex", std::to_string(iconIndex_));
  return out;
}

bool ShellLink::parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  auto chomp = [](std::string* l) {
    if (!l->empty() && l->back() == '\r') l->pop_back();
  };
  if (!std::getline(in, line)) return false;
  chomp(&line);
  if (line != kMagic) return false;
  // A field missing from the text ends up empty or zero rather than keeping its old value. A
  // repeated field takes its last value.
  ShellLink read;
  while (std::getline(in, line)) {
    chomp(&line);
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = unescape(std::string_view(line).substr(eq + 1));
    if (name == "Target") read.target_ = value;
    else if (name == "Arguments") read.arguments_ = value;
    else if (name == "Description") read.description_ = value;
    else if (name == "WorkingDirectory") read.workingDirectory_ = value;
    else if (name == "IconLocation") read.iconLocation_ = value;
    else if (name == "IconIndex") read.iconIndex_ = std::atoi(value.c_str());
  }
  *this = read;
  return true;
}

HRESULT ShellLink::Save(std::string_view fileName) const {
  const fs::path target = files::resolve(fileName);
  // The temporary sits in the same folder, so the rename stays on one file system. The process id
  // keeps two processes from sharing a temporary.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".new-" + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The folder check decides between a missing folder and one that cannot be written.
    if (!out) return HRESULT_FROM_WIN32(fs::is_directory(target.parent_path()) ? ERROR_ACCESS_DENIED
                                                                                 : ERROR_PATH_NOT_FOUND);
    out << serialize();
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
  }
  std::error_code ec;
  // rename replaces an existing link in one step, so a reader sees either the old file or the new
  // one.
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return HRESULT_FROM_WIN32(win32FromErrno(ec.value()));
  }
  return S_OK;
}

HRESULT ShellLink::Load(std::string_view fileName) {
  std::ifstream in(files::resolve(fileName), std::ios::binary);
  if (!in) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str()) ? S_OK : E_FAIL;
}

}  // namespace qul
