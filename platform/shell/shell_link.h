// Shell links kept as files. A link names a target program with its
// arguments, a description, a working directory and an icon; the shell of
// this host keeps each link as a small text file (by convention "<title>.lnk"):
//
//   QULLNK 1
//   Target=<path>
//   Arguments=<text>
//   Description=<text>
//   WorkingDirectory=<path>
//   IconLocation=<path>
//   IconIndex=<decimal>
//
// The first line names the format and its version. Every other line is one
// field, "Name=value", in that order; a field never set is written empty.
// Values are 8-bit text in which "%" and every byte below 0x20 are written as
// "%" and two upper-case hex digits ("%25", "%0A"), so a value never breaks a
// line. Lines end with "\n"; a reader ignores a "\r" before it and fields it
// does not know, so later versions may add fields.
//
// The link object behaves like the system's link object: each setter
// refuses texts longer than the system allows (MAX_PATH for paths,
// INFOTIPSIZE for the description) with E_INVALIDARG, and Save reports the
// file system's error as an HRESULT. Save writes a temporary file beside
// the link and renames it, so a link is never seen half written.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win32.h"

namespace qul {

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFOTIPSIZE = 1024;

class ShellLink {
 public:
  HRESULT SetPath(std::string_view target);
  HRESULT SetArguments(std::string_view arguments);
  HRESULT SetDescription(std::string_view description);
  HRESULT SetWorkingDirectory(std::string_view directory);
  HRESULT SetIconLocation(std::string_view iconPath, int iconIndex);

  const std::string& path() const { return target_; }
  const std::string& arguments() const { return arguments_; }
  const std::string& description() const { return description_; }
  const std::string& workingDirectory() const { return workingDirectory_; }
  const std::string& iconLocation() const { return iconLocation_; }
  int iconIndex() const { return iconIndex_; }

  // Writes the link file (a Windows or host path). The folder must exist.
  HRESULT Save(std::string_view fileName) const;
  // Reads a link file; E_FAIL with the fields untouched for a file that is not one.
  HRESULT Load(std::string_view fileName);

  // The file's text, and the parse of such a text (false when it is not a link).
  std::string serialize() const;
  bool parse(std::string_view text);

 private:
  std::string target_;
  std::string arguments_;
  std::string description_;
  std::string workingDirectory_;
  std::string iconLocation_;
  int iconIndex_ = 0;
};

}  // namespace qul
