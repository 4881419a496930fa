// The files an installation puts into the system directory, and the copy that
// puts them there from the folder the tool was shipped in.
#pragma once

#include <array>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace qul::regtool {

// Name templates; "????" stands for the model prefix. The names are the
// Windows names; on this host ".dll" becomes ".so" and ".exe" is dropped.
inline constexpr std::array<const char*, 15> kInstalledTemplates = {
    "????comm.dll", "????tarnclient.dll", "????tarnsrv.exe", "????tarnps.dll", "????tarnmon.dll",
    "????.loc",     "????ih.exe",         "????cfg.exe",     "????cu.dll",     "????cur.dll",
    "????gf.dll",   "????util.dll",       "????jswr.dll",    "????kvd.hlp",    "????ma.cnt",
};
// Copied after the fifteen, under its own name.
inline constexpr const char* kPingProgram = "qulping.exe";

inline constexpr const char* kServerTemplate = "????tarnsrv.exe";
inline constexpr const char* kProxyStubTemplate = "????tarnps.dll";
inline constexpr const char* kMonitorTemplate = "????tarnmon.dll";

// The host file name of a template for a model prefix.
std::string installedName(const char* nameTemplate, const std::string& prefix);
// The name of the compressed form of a file: its last character replaced by "_".
std::string compressedName(const std::string& path);

struct CopyOutcome {
  bool alreadyInstalled = false;          // a target existed: nothing was copied
  std::string existingFile;               // the first target found, then
  std::vector<std::string> copied;        // target names, in order
  std::vector<std::string> failed;        // target names that could not be copied
};

// Copies the fifteen files and the ping program from `sourceDir` into
// `systemDir`, unless one of the fifteen is there already. A source missing
// under its own name is looked for in its compressed form and expanded. A
// file that cannot be copied is skipped (nothing of it is left in the system
// directory) and the others are still copied. Each file is reported on
// `progress`, each failure on `errors`.
CopyOutcome copyInstallationFiles(const std::string& prefix, const std::filesystem::path& sourceDir,
                                  const std::filesystem::path& systemDir, std::ostream& progress,
                                  std::ostream& errors);

}  // namespace qul::regtool
