// Steps on the desktop and the Start menu: the desktop shortcut, the
// program group with the shell extension, and deleting an installation folder.
#include <cctype>
#include <filesystem>
#include <optional>

#include "platform/files/files.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "regtool/wininit.h"
#include "platform/shell/file_operation.h"
#include "platform/shell/shell_link.h"
#include "setup/common/host.h"
#include "setup/drvsetup/debug_output.h"
#include "setup/drvsetup/steps.h"

namespace qul::drvsetup {

namespace fs = std::filesystem;

namespace {

// Read under both the current user and the local machine; its values hold folder paths such as
// Desktop, Common Desktop and Programs.
constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kSolutionCenter = "QNTRpswx.exe";
constexpr const char* kGroupName = "Quillon K31";
constexpr const char* kExtensionName = "Quillon K31 Shell Extension";

// A shortcut title names one file in one folder: no separators, not "." or "..".
bool isPlainName(const char* name) {
  // Null and empty names are rejected. "K31" passes while "a\\b", "a/b" and ".." fail, so a title
  // cannot reach outside the desktop folder.
  if (name == nullptr) return false;
  const std::string_view n(name);
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string_view::npos;
}

// The folder the desktop shortcut goes to, by the user's, then the common
// desktop setting, then the Windows directory's "All Users\\Desktop".
std::string desktopFolder() {
  // Each read is limited to MAX_PATH bytes, and a failed read moves on to the next source; the
  // last fallback needs no registry.
  std::string folder;
  if (setup::readString(HKEY_CURRENT_USER, kShellFolders, "Desktop", &folder, MAX_PATH) == ERROR_SUCCESS) return folder;
  if (setup::readString(HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop", &folder, MAX_PATH) == ERROR_SUCCESS) {
    return folder;
  }
  return setup::joinPath(GetWindowsDirectory(), "All Users\\Desktop");
}

// The fields of one shortcut. saveLink skips the description, working directory and icon when they
// are empty, but always sets the target and arguments.
struct LinkSpec {
  std::string target;
  std::string arguments;
  std::string description;
  std::string workingDirectory;
  std::string icon;
};

// Builds and saves one link; the first failing call ends it.
HRESULT saveLink(const LinkSpec& spec, const std::string& file) {
  // Checked before anything is built, so no link is written outside the host root; in that case
  // the result is ERROR_ACCESS_DENIED as an HRESULT.
  const std::optional<fs::path> where = setup::rootPath(file);
  if (!where) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  ShellLink link;
  HRESULT hr = link.SetPath(spec.target);
  if (SUCCEEDED(hr)) hr = link.SetArguments(spec.arguments);
  if (SUCCEEDED(hr) && !spec.description.empty()) hr = link.SetDescription(spec.description);
  if (SUCCEEDED(hr) && !spec.workingDirectory.empty()) hr = link.SetWorkingDirectory(spec.workingDirectory);
  if (SUCCEEDED(hr) && !spec.icon.empty()) hr = link.SetIconLocation(spec.icon, 0);
  if (SUCCEEDED(hr)) hr = link.Save(where->string());
  if (FAILED(hr)) printMessage(kLevelTrace, "INSTKIT3: cannot create the link %s (0x%08X)\n", file.c_str(), hr);
  return hr;
}

// Deletes through deleteFileInRoot, so a path outside the root gives FALSE with
// ERROR_ACCESS_DENIED.
BOOL deleteLink(const std::string& folder, const char* name) {
  return setup::deleteFileInRoot(setup::joinPath(folder, std::string(name) + ".lnk"));
}

// Accepts only the braced 38-character form, with hex digits everywhere except dashes at positions
// 9, 14, 19 and 24, as in {12345678-1234-1234-1234-123456789ABC}.
bool isClassId(std::string_view id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// The key is created volatile, so it disappears at the next restart; the data size counts the NUL,
// which gives 10 bytes for "Apartment".
LONG setVolatileDefault(const std::string& path, std::string_view valueName, std::string_view value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string data(value);
  rc = RegSetValueEx(key, valueName, REG_SZ, data.c_str(), static_cast<DWORD>(data.size() + 1));
  RegCloseKey(key);
  return rc;
}

// Registers the shell extension with keys that last until the next restart,
// unless its class is registered already.
LONG registerShellExtension() {
  const std::string clsid = readSetupSettings().shellExtensionClsid;
  if (!isClassId(clsid)) {
    printMessage(kLevelTrace, "INSTKIT3: no valid ShellExtensionClsid setting\n");
    // An empty setting gives ERROR_FILE_NOT_FOUND and any other malformed one ERROR_INVALID_DATA;
    // nothing is written in either case.
    return clsid.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_DATA;
  }
  const std::string classKey = "Software\\CLASSES\\CLSID\\" + clsid;
  // When the class key exists already, nothing is written and the result is success.
  if (registry::keyExists(HKEY_LOCAL_MACHINE, classKey)) return ERROR_SUCCESS;
  // Each of the five writes runs even when an earlier one fails, and the result returned is that
  // of the last write.
  LONG rc = setVolatileDefault(classKey, "", kExtensionName);
  rc = setVolatileDefault(classKey + "\\InProcServer32", "", std::string("QNTRshll") + ".dll");
  rc = setVolatileDefault(classKey + "\\InProcServer32", "ThreadingModel", "Apartment");
  rc = setVolatileDefault(std::string("Software\\CLASSES\\Printers\\shellex\\CopyHookHandlers\\") + kExtensionName, "",
                          clsid);
  rc = setVolatileDefault(std::string("Software\\CLASSES\\Printers\\shellex\\ContextMenuHandlers\\") + kExtensionName,
                          "", clsid);
  return rc;
}

}  // namespace

// A name that is not a plain title is only logged. The shortcut starts the solution centre in the
// system directory with "/L=A " from the Windows directory, and a failed save is only logged.
void createDesktopIcon(const char* name) {
  if (!isPlainName(name)) {
    printMessage(kLevelTrace, "INSTKIT3: fnCreateDesktopIcon: not a shortcut name\n");
    return;
  }
  LinkSpec spec;
  spec.target = setup::joinPath(GetSystemDirectory(), kSolutionCenter);
  spec.arguments = "/L=A ";
  spec.description = name;
  spec.workingDirectory = GetWindowsDirectory();
  saveLink(spec, setup::joinPath(desktopFolder(), std::string(name) + ".lnk"));
}

int deleteDesktopIcon(const char* name) {
  // The temporary INF is deleted first, whatever the name turns out to be.
  deleteTempINF();
  if (!isPlainName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE_;
  }
  std::string folder;
  BOOL deleted = FALSE_;
  // The user's desktop is tried first, then the common desktop or, when that setting is missing,
  // All Users\\Desktop. The result is 0 once one of these deletes the link; otherwise it is the
  // result of a last try in the Windows directory's Desktop.
  if (setup::readString(HKEY_CURRENT_USER, kShellFolders, "Desktop", &folder, MAX_PATH) == ERROR_SUCCESS) {
    deleted = deleteLink(folder, name);
  }
  if (!deleted) {
    if (setup::readString(HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop", &folder, MAX_PATH) == ERROR_SUCCESS) {
      deleted = deleteLink(folder, name);
    } else {
      deleted = deleteLink(setup::joinPath(GetWindowsDirectory(), "All Users\\Desktop"), name);
    }
  }
  if (deleted) return 0;
  return deleteLink(setup::joinPath(GetWindowsDirectory(), "Desktop"), name);
}

LONG createProgramGroup() {
  HKEY key = nullptr;
  // The key is opened only to see whether the user has shell folder settings; without them no
  // links are made, but the shell extension is still registered.
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kShellFolders, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    std::string programs;
    // Programs is read with a 250-byte limit, and a failed read ends the step before the extension
    // is registered.
    const LONG rc = setup::readString(HKEY_CURRENT_USER, kShellFolders, "Programs", &programs, 250);
    if (rc != ERROR_SUCCESS) return rc;
    const std::string group = setup::joinPath(programs, kGroupName);
    if (const std::optional<fs::path> dir = setup::rootPath(group)) {
      // The group folder may already exist; each link is then attempted on its own, and saveLink
      // only logs a failure.
      CreateDirectory(dir->string());
      const std::string system = GetSystemDirectory();
      const std::string windows = GetWindowsDirectory();
      const std::string center = setup::joinPath(system, kSolutionCenter);
      saveLink({center, " /L=A ", "", "", center}, setup::joinPath(group, "Centre de solution Quillon K31.lnk"));
      saveLink({"QNTRDEL.EXE", "", "", "", "QNTRDEL.EXE"},
               setup::joinPath(group, "D\xC3\xA9sinstallation de Quillon K31.lnk"));
      saveLink({setup::joinPath(windows, "WRITE.EXE"), setup::joinPath(system, "READMEXX.DOC"), "", "", ""},
               setup::joinPath(group, "Lisez-moi.lnk"));
    } else {
      printMessage(kLevelTrace, "INSTKIT3: the Programs folder %s is not on this machine\n", programs.c_str());
    }
  }
  return registerShellExtension();
}

BOOL deleteFolder32(const char* folder) {
  // Never the whole drive: an empty folder name would make the pattern "\\*.*".
  const std::optional<fs::path> dir = folder ? setup::rootPath(folder) : std::nullopt;
  // Refuses the host root itself and any folder whose parent is the root, comparing the paths
  // after normalizing them.
  if (!dir || dir->parent_path().lexically_normal() == hostroot::root().lexically_normal() ||
      dir->lexically_normal() == hostroot::root().lexically_normal()) {
    printMessage(kLevelTrace, "INSTKIT3: fnDeleteFolder32: refusing %s\n", folder ? folder : "(null)");
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  SHFILEOPSTRUCT op;
  op.wFunc = FO_DELETE;
  op.pFrom = setup::joinPath(dir->string(), "*.*");
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION;
  // The shell operation's result is not checked; anything it leaves is handled by the loop below.
  SHFileOperation(&op);
  std::error_code ec;
  // A listing error ends the loop; each remaining entry is scheduled for deletion at restart.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names starting with "." are passed over, as the installer has always
    // done: the shell operation above has deleted every entry it could,
    // hidden ones too, so what is passed over is only a hidden entry that is
    // in use; it stays, and so does the folder, as with any entry that
    // cannot go.
    if (name.front() == '.') continue;
    const std::string entry = setup::joinPath(dir->string(), name);
    printMessage(kLevelTrace, "INSTKIT3: %s is deleted at restart\n", entry.c_str());
    wininit::scheduleDeleteAtRestart(entry);
  }
  // Fails while entries remain, so the folder stays behind as long as any entry waits for the
  // restart.
  return RemoveDirectory(dir->string());
}

}  // namespace qul::drvsetup
