// Rewriting a printer driver's INF file for the system's USB printing
// support: the driver's own install section gains the USB port monitor, the
// core files gain the USB printing files, and the lines that install the old
// USB driver, its INF file or colour profiles go.
#include <fstream>
#include <optional>

#include "platform/files/files.h"
#include "setup/common/host.h"
#include "setup/drvsetup/steps.h"

namespace qul::drvsetup {

namespace fs = std::filesystem;

namespace {

enum class LineAction { kKeep, kKeepAddPortMonitor, kDrop, kKeepAddCoreFiles };

// The first pattern found in the lower-cased line decides.
LineAction actionFor(const std::string& line, const std::string& ownSection) {
  const std::string lower = setup::toLower(line);
  if (lower.find(ownSection) != std::string::npos) return LineAction::kKeepAddPortMonitor;
  if (lower.find("qulusb.sy") != std::string::npos) return LineAction::kDrop;
  if (lower.find("[core_files]") != std::string::npos) return LineAction::kKeepAddCoreFiles;
  if (lower.find(".icm") != std::string::npos) return LineAction::kDrop;
  if (lower.find("qulusb.inf") != std::string::npos) return LineAction::kDrop;
  return LineAction::kKeep;
}

// Copies `from` into `to` line by line with the actions above. Lines keep
// everything but their line feed; a line that ended in "\r\n" keeps its "\r",
// and the lines added after it get the same end, so a file keeps its style.
bool writeRewritten(const fs::path& from, const fs::path& to, const std::string& baseName) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  const std::string ownSection = "[" + setup::toLower(baseName) + "]";
  std::string line;
  while (std::getline(in, line)) {
    const std::string end = !line.empty() && line.back() == '\r' ? "\r\n" : "\n";
    switch (actionFor(line, ownSection)) {
      case LineAction::kDrop:
        break;
      case LineAction::kKeep:
        out << line << "\n";
        break;
      case LineAction::kKeepAddPortMonitor:
        out << line << "\n" << "PortMonitor=usbmon,usbmon.dll" << end;
        break;
      case LineAction::kKeepAddCoreFiles:
        out << line << "\n" << "USBPRINT.SYS" << end << "USBMON.DLL" << end;
        break;
    }
  }
  out.flush();
  return in.eof() && !in.bad() && static_cast<bool>(out);
}

}  // namespace

DWORD rewriteDriverInf(const fs::path& inf, const std::string& baseName) {
  const fs::path backup = inf.parent_path() / (baseName + ".bak");
  DeleteFile(backup.string());
  if (!MoveFile(inf.string(), backup.string())) return GetLastError();
  if (writeRewritten(backup, inf, baseName)) {
    DeleteFile(backup.string());
    return ERROR_SUCCESS;
  }
  // Never lose the driver's INF file: the original goes back.
  std::error_code ec;
  fs::remove(inf, ec);
  MoveFile(backup.string(), inf.string());
  return ERROR_WRITE_FAULT;
}

}  // namespace qul::drvsetup
