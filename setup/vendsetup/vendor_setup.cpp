/*
 * Hands a printer over to its full installer: vendorSetup finds the installer, deletes the printer
 * and its driver, then starts the installer with a generated customization file carrying the old
 * port, name and default state. findInstaller first takes the path named in the printer INF's
 * setup section; otherwise it searches OtherDevicePath, the user's recent install locations and
 * the drive roots, in the system language and then in English. A preinstall file beside a searched
 * installer serves as the customization template and is recorded in the registry. addUSBMON
 * enumerates ports, deletes a named driver and removes USB printer instances whose class is
 * unknown. Diagnostics go to the debugger through TRACE.
 */
#include "setup/vendsetup/vendor_setup.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/files/files.h"
#include "platform/locale/locale.h"
#include "platform/process/process.h"
#include "setup/common/host.h"
#include "setup/common/spooler_calls.h"

namespace qul::vendsetup {

namespace {

constexpr const char* kInstallerName = "QNTRdel.exe";
constexpr const char* kPrintersKey = "System\\CurrentControlSet\\control\\Print\\Printers\\";
constexpr const char* kPreinstallKey = "Software\\Quillon\\QNTR";
constexpr DWORD kShellWaitStepMs = 500;
constexpr DWORD kShellWaitMaxMs = 15000;

// One diagnostic line to the debugger: "[source, line ] message".
void trace(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(int line, const char* format, ...) {
  char head[64];
  std::snprintf(head, sizeof head, "[%s, %d ] ", "AWP_PNP_Install", line);
  va_list args;
  va_start(args, format);
  const std::string text = setup::formatV(format, args);
  va_end(args);
  OutputDebugString(head + text);
}
#define TRACE(...) trace(__LINE__, __VA_ARGS__)

struct LanguageName {
  WORD primary;
  const char* folder;
};
// Folder names keyed by primary language id; Chinese (4) and Portuguese (22) are decided by
// sublanguage in languageFolder, and any id not listed falls back to English.
constexpr LanguageName kLanguages[] = {
    {1, "Arabic"},   {3, "Catalan"},   {5, "Czech"},   {6, "Danish"},   {7, "German"},    {8, "Greek"},
    {10, "Spanish"}, {11, "Finnish"},  {12, "French"}, {13, "Hebrew"},  {14, "Hungaran"}, {16, "Italian"},
    {17, "Japanese"}, {19, "Dutch"},   {20, "Norwegan"}, {21, "Polish"}, {25, "Russian"}, {29, "Swedish"},
    {31, "Turkish"},
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept: "a;;b" gives {"a", "", "b"}, "" gives {""}, and "a;" gives {"a", ""},
  // because the loop runs while start is at most the size.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Cuts an opening double quote, and the last double quote with what follows.
std::string unquote(std::string path) {
  // Example: "\"C:\dir\f.ini\" rest" gives "C:\dir\f.ini"; a path without quotes is returned
  // unchanged.
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  const std::size_t last = path.rfind('"');
  if (last != std::string::npos) path.resize(last);
  return path;
}

// The folders searched for the installer: "OtherDevicePath", the install
// locations the user picked recently, then the drive roots C: to Z:.
std::vector<std::string> searchFolders() {
  std::vector<std::string> folders;
  std::string other;
  if (setup::readString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "OtherDevicePath", &other) ==
      ERROR_SUCCESS) {
    for (const std::string& d : split(other, ';')) {
      if (!d.empty()) folders.push_back(d);
    }
  }
  HKEY mru = nullptr;
  // The key is opened only to test that it exists; its values are then read by path.
  if (RegOpenKeyEx(HKEY_CURRENT_USER, "InstallLocationsMRU", 0, KEY_READ, &mru) != ERROR_SUCCESS) {
    TRACE("Cannot open key <InstallLocationsMRU>\n");
  } else {
    RegCloseKey(mru);
    std::string order;
    if (setup::readString(HKEY_CURRENT_USER, "InstallLocationsMRU", "MRUList", &order, 101) != ERROR_SUCCESS) {
      TRACE("Cannot read from <MRUList>\n");
    } else {
      // MRUList is a string of value-name letters in recent-first order: "ba" reads value b and
      // then value a, and each non-empty value becomes a folder.
      for (char letter : order) {
        std::string d;
        if (setup::readString(HKEY_CURRENT_USER, "InstallLocationsMRU", std::string(1, letter), &d) == ERROR_SUCCESS &&
            !d.empty()) {
          folders.push_back(d);
        }
      }
    }
  }
  // Drive roots come last, so any listed folder wins over a root; every root from C to Z is tried,
  // present or not.
  for (char drive = 'C'; drive <= 'Z'; ++drive) folders.push_back(std::string(1, drive) + ":\\");
  return folders;
}

std::string installerIn(const std::string& folder, const std::string& language) {
  const std::string direct = setup::joinPath(folder, kInstallerName);
  // The installer at the folder's top is preferred to the one in drivers\Win_9X\<language>; the
  // result is empty when neither exists.
  if (setup::fileExists(direct)) return files::resolve(direct).string();
  const std::string localized = setup::joinPath(folder, "drivers\\Win_9X\\" + language + "\\" + kInstallerName);
  if (setup::fileExists(localized)) return files::resolve(localized).string();
  return {};
}

std::string directoryOf(const std::string& path) {
  // Both separators count; a path with none, such as "setup.exe", gives an empty directory.
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string quotedIfSpaced(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

// Deletes the printer and its driver; the result of the driver's deletion.
BOOL removePrinter(const std::string& printerName, bool* wasDefault) {
  // The printer's INF copy in the Windows INF folder is deleted before the printer itself.
  setup::deleteFileInRoot(setup::joinPath(GetWindowsDirectory(), "inf\\QNTRpr.inf"));
  std::string driver;
  // The driver's name is read first from the printer's key, so the driver can still be deleted
  // after the printer.
  setup::readString(HKEY_LOCAL_MACHINE, kPrintersKey + printerName, "Printer Driver", &driver);
  *wasDefault = false;
  if (!setup::removePrinter(printerName, wasDefault)) {
    TRACE("Unable delete printer [%s] (%u)\n", printerName.c_str(), GetLastError());
  }
  const BOOL removed = setup::deletePrinterDriver(driver);
  if (!removed) TRACE("Unable delete driver [%s]\n", driver.c_str());
  // The result is that of the driver deletion only; a failed printer deletion is traced and
  // otherwise ignored.
  return removed;
}

bool profileKeyPresent(const char* section, const char* key, const std::string& file) {
  // "*" serves as the default that marks an absent key, so a key whose value is literally "*" also
  // counts as absent.
  return setup::profileString(section, key, "*", 8, file) != "*";
}

void waitForDesktopShell() {
  // Polls every 500 ms for the desktop shell window and gives up after 15000 ms, that is after at
  // most 30 sleeps.
  for (DWORD waited = 0; FindWindow("Progman", nullptr) == nullptr && waited < kShellWaitMaxMs;
       waited += kShellWaitStepMs) {
    Sleep(kShellWaitStepMs);
  }
}

// Writes the customization file the installer reads; its path, or empty.
std::string buildCustomizationFile(const std::string& found, const std::string& port, const std::string& printer,
                                   bool wasDefault) {
  const std::string temp = GetTempPath();
  if (temp.empty() || !setup::rootPath(temp)) {
    TRACE("[RunZT9KSetup] - cannot get temp folder");
    return {};
  }
  std::string file;
  if (GetTempFileName(temp, "QN", 0, &file) == 0) {
    TRACE("[RunZT9KSetup] - cannot create temp file");
    return {};
  }
  if (!found.empty()) {
    // A found template is copied over the temp file and made writable, so the entries below are
    // added to the copy and the template keeps its content.
    CopyFile(found, file, FALSE_);
    SetFileAttributes(file, FILE_ATTRIBUTE_NORMAL);
  }
  // Port and friendly name are always written, in quotes; DefaultPrinter and MainWindowVisible are
  // written only if the template lacks them, while AutoRun and SinglePrinter are always set to 1.
  setup::writeProfileString("General", "PortName", "\"" + port + "\"", file);
  setup::writeProfileString("General", "FriendlyName", "\"" + printer + "\"", file);
  if (!profileKeyPresent("Options", "DefaultPrinter", file)) {
    setup::writeProfileString("Options", "DefaultPrinter", wasDefault ? "1" : "0", file);
  }
  if (!profileKeyPresent("Options", "MainWindowVisible", file)) {
    setup::writeProfileString("Options", "MainWindowVisible", "0", file);
  }
  setup::writeProfileString("Options", "AutoRun", "1", file);
  setup::writeProfileString("Options", "SinglePrinter", "1", file);
  // Only when there is no template does the call wait for the desktop shell before returning.
  if (found.empty()) waitForDesktopShell();
  return file;
}

}  // namespace

std::string languageFolder(WORD langId) {
  const WORD primary = PRIMARYLANGID(langId);
  const WORD sub = SUBLANGID(langId);
  // Example: 0x0404 (sublanguage 1) and ids 3072 to 4095 such as 0x0C04 give CHI_TRAD, while
  // 0x0804 gives CHI_SIMP; for Portuguese, sublanguage 1 gives Portbrzl and any other gives
  // Portibrn.
  if (primary == 4) return sub == 1 || (langId >= 3072 && langId <= 4095) ? "CHI_TRAD" : "CHI_SIMP";
  if (primary == 22) return sub == 1 ? "Portbrzl" : "Portibrn";
  for (const LanguageName& l : kLanguages) {
    if (l.primary == primary) return l.folder;
  }
  return "English";
}

void parseSetupPath(const std::string& value, std::string* installer, std::string* customization) {
  // split always returns at least one token, so tokens[0] exists even for an empty value.
  const std::vector<std::string> tokens = split(value, ' ');
  *installer = setup::joinPath(directoryOf(tokens[0]), kInstallerName);
  customization->clear();
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.size() < 2 || t[0] != '/' || (t[1] != 'i' && t[1] != 'I')) continue;
    // Both "/Ifile" and "/I file" are accepted, and the option letter may be either case.
    std::string named = t.size() > 2 ? t.substr(2) : (i + 1 < tokens.size() ? tokens[i + 1] : std::string());
    named = unquote(named);
    if (!named.empty() && setup::fileExists(named)) *customization = files::resolve(named).string();
    // Only the first /I option is used; the function returns whether or not its file exists.
    return;
  }
}

Installer findInstaller(const std::string& language) {
  Installer found;
  const std::string inf = setup::joinPath(GetWindowsDirectory(), "QNTRpr.inf");
  // An empty PATH means the printer INF names no installer, and the search below is used instead.
  const std::string path = setup::profileString("ZT9KSETUP", "PATH", "", 1024, inf);
  if (!path.empty()) {
    // The INF is deleted once its PATH has been read, so a later call falls back to searching.
    setup::deleteFileInRoot(inf);
    std::string installer;
    parseSetupPath(path, &installer, &found.customizationFile);
    if (setup::fileExists(installer)) found.path = files::resolve(installer).string();
    // The path the printer's INF names is the installation the printer came
    // with; when it is gone (a removed disc) no other installer is taken in
    // its place: one found on some drive may be another version.
    else
      TRACE("Installer %s named by the printer's INF is missing\n", installer.c_str());
    return found;
  }
  {
    const std::vector<std::string> folders = searchFolders();
    // The system language is tried in every folder before English; when the language already is
    // English, the loop stops after one pass.
    for (const std::string& lang : {language, std::string("English")}) {
      for (const std::string& folder : folders) {
        found.path = installerIn(folder, lang);
        if (!found.path.empty()) break;
      }
      if (!found.path.empty() || lang == "English") break;
    }
  }
  // Only a searched installer reaches this point; its preinstall file becomes the customization
  // file and its path is stored under the preinstall key.
  if (!found.path.empty() && found.customizationFile.empty()) {
    const std::string preinstall = setup::joinPath(directoryOf(found.path), "QNTRplc.ini");
    if (setup::fileExists(preinstall)) {
      found.customizationFile = files::resolve(preinstall).string();
      registry::setString(HKEY_LOCAL_MACHINE, kPreinstallKey, "PreinstallCustomizationFile", found.customizationFile);
    }
  }
  return found;
}

DWORD vendorSetup(const char* printerName) {
  const std::string printer = printerName ? printerName : "";
  const Installer installer = findInstaller(languageFolder(GetSystemDefaultLangID()));
  bool wasDefault = false;
  if (installer.path.empty()) {
    TRACE("Installer %s not found\n", kInstallerName);
    // Without an installer the printer and driver are still removed, and the driver deletion's
    // result is returned.
    return static_cast<DWORD>(removePrinter(printer, &wasDefault));
  }
  std::string port;
  // The port is read before removePrinter, while the printer's key still exists; without a port
  // the installer runs with no customization file.
  const bool hasPort = setup::readString(HKEY_LOCAL_MACHINE, kPrintersKey + printer, "Port", &port) == ERROR_SUCCESS;
  removePrinter(printer, &wasDefault);
  std::string command = quotedIfSpaced(installer.path);
  if (hasPort) {
    const std::string file = buildCustomizationFile(installer.customizationFile, port, printer, wasDefault);
    // Example: installer "C:\My Disk\setup.exe" and file "C:\T\QN1.tmp" give "\"C:\My
    // Disk\setup.exe\" /t2 /u0 /I\"C:\T\QN1.tmp\"".
    if (!file.empty()) command += " /t2 /u0 /I\"" + file + "\"";
  }
  TRACE("Run %s\n", command.c_str());
  // The step's result is the result of WinExec.
  return setup::WinExec(command, setup::SW_SHOWNORMAL);
}

void addUSBMON(const char* driverName) {
  // Ports are enumerated even when no driver name is given; a null or empty name stops before any
  // deletion.
  setup::enumPortsLevel2();
  if (driverName == nullptr || *driverName == '\0') return;
  if (!setup::deletePrinterDriver(driverName)) TRACE("Unable delete driver [%s]\n", driverName);
  const std::string root = "Enum\\USBPRINT";
  for (const std::string& device : setup::subKeyNames(HKEY_LOCAL_MACHINE, root)) {
    const std::string deviceKey = root + "\\" + device;
    for (const std::string& instance : setup::subKeyNames(HKEY_LOCAL_MACHINE, deviceKey)) {
      TRACE("look at %s\n", instance.c_str());
      std::string cls;
      setup::readString(HKEY_LOCAL_MACHINE, deviceKey + "\\" + instance, "Class", &cls);
      // An instance is deleted whole when its Class equals "unknown" in any case; the other
      // instances of the same device are kept.
      if (setup::equalsNoCase(cls, "unknown")) registry::deleteTree(HKEY_LOCAL_MACHINE, deviceKey + "\\" + instance);
    }
  }
}

}  // namespace qul::vendsetup
