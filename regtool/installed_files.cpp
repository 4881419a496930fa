/*
 * Works out the host names of the installation files for a model prefix and copies them into the
 * system directory. It first checks that none of the fifteen is already present. Each file is
 * opened under its own name or its compressed name, then expanded or copied. Per-file results go
 * to the outcome and to the two streams.
 */
#include "regtool/installed_files.h"

#include <system_error>

#include "platform/library/library.h"
#include "platform/lzexpand/lzexpand.h"

namespace qul::regtool {

namespace fs = std::filesystem;

std::string installedName(const char* nameTemplate, const std::string& prefix) {
  std::string name = nameTemplate;
  const std::size_t at = name.find("????");
  if (at != std::string::npos) name.replace(at, 4, prefix);
  return hostFileName(name);
}

std::string compressedName(const std::string& path) {
  if (path.empty()) return path;
  std::string name = path;
  // For example, "qnmocomm.dll" becomes "qnmocomm.dl_".
  name.back() = '_';
  return name;
}

namespace {

// Why a copy failed, for a person.
std::string describe(LONG result) {
  // The system error code is read when the message is built, and added to each case.
  const std::string code = " (error " + std::to_string(GetLastError()) + ")";
  switch (result) {
    case LZERROR_BADINHANDLE: return "cannot open the source" + code;
    case LZERROR_READ: return "the source is damaged or cut short" + code;
    case LZERROR_UNKNOWNALG: return "the source is compressed in an unknown way" + code;
    case LZERROR_WRITE: return "cannot write the target" + code;
    default: return "copy failed with " + std::to_string(result) + code;
  }
}

// Opens the source under its own name or, failing that, its compressed name.
INT openSource(const fs::path& source, std::string* usedName) {
  OFSTRUCT of;
  INT handle = LZOpenFile(source.string(), &of, OF_READ);
  *usedName = source.filename().string();
  // A negative handle means the plain name could not be opened.
  if (handle >= 0) return handle;
  const std::string packed = compressedName(source.string());
  handle = LZOpenFile(packed, &of, OF_READ);
  *usedName = fs::path(packed).filename().string();
  return handle;
}

// Copies one file; true when it is in place.
bool copyOne(const fs::path& source, const fs::path& target, std::ostream& progress, std::ostream& errors) {
  std::string usedName;
  const INT in = openSource(source, &usedName);
  if (in < 0) {
    // The negative handle is itself the error passed to describe.
    errors << "not copied: " << target.filename().string() << ": " << describe(in) << "\n";
    return false;
  }
  OFSTRUCT of;
  const INT out = LZOpenFile(target.string(), &of, OF_CREATE);
  if (out < 0) {
    errors << "not copied: " << target.filename().string() << ": cannot create the target (error "
           << of.nErrCode << ")\n";
    // The source handle is closed before giving up on this file.
    LZClose(in);
    return false;
  }
  // LZCopy returns the byte count, or a negative error; both handles are closed before the result
  // is checked.
  const LONG result = LZCopy(in, out);
  LZClose(in);
  LZClose(out);
  if (result < 0) {
    errors << "not copied: " << target.filename().string() << " from " << usedName << ": " << describe(result)
           << "\n";
    return false;
  }
  progress << "copied " << usedName << " to " << target.string() << " (" << result << " bytes)\n";
  return true;
}

}  // namespace

CopyOutcome copyInstallationFiles(const std::string& prefix, const fs::path& sourceDir, const fs::path& systemDir,
                                  std::ostream& progress, std::ostream& errors) {
  CopyOutcome outcome;
  std::vector<std::string> names;
  for (const char* t : kInstalledTemplates) names.push_back(installedName(t, prefix));
  for (const std::string& name : names) {
    std::error_code ec;
    // With an error_code the check does not throw; a lookup error counts as the file being absent.
    if (fs::exists(systemDir / name, ec)) {
      outcome.alreadyInstalled = true;
      outcome.existingFile = name;
      return outcome;
    }
  }
  // The ping program is added only after the check, so its presence alone does not stop an
  // installation.
  names.push_back(installedName(kPingProgram, prefix));
  for (const std::string& name : names) {
    // A failed file is recorded and the loop goes on to the rest.
    if (copyOne(sourceDir / name, systemDir / name, progress, errors)) {
      outcome.copied.push_back(name);
    } else {
      outcome.failed.push_back(name);
    }
  }
  return outcome;
}

}  // namespace qul::regtool
