/*
 * Turns the tool's command line into one of five actions on the network printing files and the
 * server. tarnregMain reads the option letter, takes the model prefix from the program's own file
 * name, then runs copyFiles, registerServer, unregisterServer or scheduleDeletion, alone or in
 * pairs. In the pairs the order is fixed: files are copied before the server registers, and
 * deletion lines are written before it unregisters. main calls wantsHelp and printUsage before
 * tarnregMain, and printUsage runs again here when the option cannot be parsed.
 */
#include "regtool/tarnreg_main.h"

#include <filesystem>

#include "platform/process/process.h"
#include "regtool/command_line.h"
#include "regtool/installed_files.h"
#include "regtool/server_control.h"
#include "regtool/wininit.h"

namespace qul::regtool {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Only a single argument counts, so "--help x" is not a help request and goes on to tarnregMain's
// parsing.
bool wantsHelp(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-?" || arguments[0] == "/?");
}

void printUsage(const std::string& program, std::ostream& to) {
  to << "Usage: " << program << " OPTION [PREFIX \"NAME\"]\n"
     << "Installs the network printing files and registers the network print server.\n"
     << "OPTION (written as c, /c or -c; only its first character counts):\n"
     << "  c  copy the files from this program's folder into the system directory\n"
     << "     (nothing is copied when one of them is there already; a file missing\n"
     << "     under its own name is expanded from its compressed form, whose name\n"
     << "     ends in \"_\" instead of the last character)\n"
     << "  i  copy the files, then register\n"
     << "  r  register: start the server with -i and wait up to 32 s until it is done\n"
     << "  u  unregister: start the server with -u when it is registered (no wait)\n"
     << "  d  schedule the server, the proxy/stub library, the port monitor and this\n"
     << "     program for deletion at the next restart, then unregister\n"
     << "PREFIX and NAME are accepted and not used.\n"
     << "  " << program << " --help (or -?, /?) shows this text and changes nothing.\n"
     << "Exit codes: 0 done (files that cannot be copied are reported and skipped;\n"
     << "              also --help);\n"
     << "            1 bad command line, or (i, r) the server did not report its\n"
     << "              registration within 32 s.\n";
}

namespace {

void copyFiles(const std::string& prefix, const std::string& modulePath, std::ostream& out, std::ostream& err) {
  // The files to copy sit in the tool's own folder: a module path "/media/setup/tool" gives the
  // source folder "/media/setup".
  const fs::path sourceDir = fs::path(modulePath).parent_path();
  const CopyOutcome outcome = copyInstallationFiles(prefix, sourceDir, GetSystemDirectory(), out, err);
  // When a target file already exists nothing is copied and the file found is named; files that
  // fail to copy are only counted and never change the exit code.
  if (outcome.alreadyInstalled) {
    out << "an installation is already there (" << outcome.existingFile << "); nothing copied\n";
  } else {
    out << outcome.copied.size() << " files copied, " << outcome.failed.size() << " not copied\n";
  }
}

void scheduleDeletion(const std::string& prefix, const std::string& modulePath, std::ostream& out,
                      std::ostream& err) {
  const std::string systemDir = GetSystemDirectory();
  // The tool's own file is scheduled along with the three installed programs; a failure on one
  // entry is reported and the loop goes on with the next.
  const std::string files[] = {
      systemDir + "/" + installedName(kServerTemplate, prefix),
      systemDir + "/" + installedName(kProxyStubTemplate, prefix),
      systemDir + "/" + installedName(kMonitorTemplate, prefix),
      modulePath,
  };
  for (const std::string& file : files) {
    const DWORD rc = wininit::scheduleDeleteAtRestart(file);
    if (rc == ERROR_SUCCESS) {
      out << "scheduled for deletion at restart: " << file << "\n";
    } else {
      err << "cannot schedule " << file << " for deletion (" << wininit::winInitPath().string() << ", error " << rc
          << ")\n";
    }
  }
}

}  // namespace

int tarnregMain(const std::string& modulePath, const std::string& arguments, std::ostream& out, std::ostream& err) {
  const std::string program = fs::path(modulePath).filename().string();
  // An empty optional means the command line was not understood: the usage goes to err and the
  // exit code is 1.
  const std::optional<char> option = parseOption(tokenize(arguments));
  if (!option) {
    printUsage(program, err);
    return 1;
  }
  // The prefix comes from the program's file name, not from the PREFIX argument; an empty result
  // means the name does not begin with a model prefix.
  const std::string prefix = installationPrefix(modulePath);
  if (prefix.empty()) {
    err << program << ": the program's name must begin with the four-letter model prefix\n";
    return 1;
  }
  switch (*option) {
    case 'c':
      copyFiles(prefix, modulePath, out, err);
      return 0;
    case 'i':
      copyFiles(prefix, modulePath, out, err);
      // copyFiles returns nothing, so registration runs even when nothing was copied, and the exit
      // code is the registration's alone.
      return registerServer(prefix, out, err);
    case 'r':
      return registerServer(prefix, out, err);
    case 'u':
      return unregisterServer(prefix, out, err);
    case 'd':
      scheduleDeletion(prefix, modulePath, out, err);
      // Deletion failures do not affect the exit code, which is unregisterServer's.
      return unregisterServer(prefix, out, err);
    default:
      return 1;
  }
}

}  // namespace qul::regtool
