// Libraries through dlopen. One Module per loaded library and process, so that
// loading a library twice gives the same handle (counted), as on Windows.
#include "platform/library/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/base/ascii.h"
#include "platform/base/paths.h"
#include "platform/hostroot/hostroot.h"

namespace qul {

namespace fs = std::filesystem;

// One per dlopen handle; loads counts LoadLibrary calls not yet matched by FreeLibrary, and path
// is the canonical file the loader used.
struct Module {
  void* dl;
  std::string path;
  int loads;
};

namespace {

// Per thread, so lastLoadError reports only the calling thread's own failures.
thread_local std::string tLoadError;

// The process's loaded modules, by dlopen handle.
struct ModuleTable {
  std::mutex lock;
  std::map<void*, Module*> modules;
};

ModuleTable& moduleTable() {
  // Never destroyed, so the table stays usable for calls made while static objects are torn down
  // at exit.
  static ModuleTable* table = new ModuleTable();   // used until exit
  return *table;
}

bool isFile(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links; only a regular file counts, so a directory of the same name is
  // skipped.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool findInDirectory(const fs::path& dir, const std::string& name, fs::path* found) {
  return paths::findNoCase(dir, {name}, isFile, found);
}

// A file name without an extension gets ".so", as Windows appends ".dll"; a
// trailing "." says that the name has none and is dropped.
std::string withDefaultExtension(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // Only the last path component is examined: qnmoprobe. becomes qnmoprobe, C:\A\b becomes
  // C:\A\b.so, and libm.so.6 is kept.
  if (!base.empty() && base.back() == '.') return name.substr(0, name.size() - 1);
  if (base.find('.') == std::string::npos) return name + ".so";
  return name;
}

// Where `name` is loaded from: a path, or the bare name for the system loader.
std::string locate(const std::string& name) {
  const std::string hostName = withDefaultExtension(hostFileName(name));
  // A slash of either kind or a drive letter such as C: means a directory, and such a name is
  // mapped and used without any search.
  const bool hasDirectory = hostName.find_first_of("/\\") != std::string::npos ||
                            (hostName.size() >= 2 && hostName[1] == ':');
  if (hasDirectory) return hostroot::fromWindowsPath(hostName).string();
  fs::path found;
  // The system directory is searched before the program's own directory, and the first hit wins.
  if (findInDirectory(hostroot::systemDir(), hostName, &found)) return found.string();
  if (fs::path own = paths::executableDirectory(); !own.empty() && findInDirectory(own, hostName, &found)) {
    return found.string();
  }
  // Not found: the bare name goes to dlopen, which applies its own search path.
  return hostName;
}

}  // namespace

std::string hostFileName(const std::string& windowsName) {
  // The name must be longer than four characters, so .dll alone stays as it is; the suffix
  // compares without regard to case.
  if (windowsName.size() > 4) {
    const std::string tail = ascii::lower(windowsName.substr(windowsName.size() - 4));
    if (tail == ".dll") return windowsName.substr(0, windowsName.size() - 4) + ".so";
    if (tail == ".exe") return windowsName.substr(0, windowsName.size() - 4);
  }
  return windowsName;
}

HMODULE LoadLibrary(const std::string& name) {
  if (name.empty()) {
    tLoadError = "no library name";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::string where = locate(name);
  // RTLD_NOW resolves every symbol at load, so unresolved symbols fail here instead of at a later
  // call; RTLD_LOCAL keeps the library's symbols out of the global scope.
  void* dl = ::dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* why = ::dlerror();
    tLoadError = why ? why : where + ": cannot be loaded";
    // Only a path with a slash is checked: an existing file that dlopen rejects is a bad format,
    // while a bare name always counts as not found.
    const bool exists = where.find('/') != std::string::npos && isFile(where);
    SetLastError(exists ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  tLoadError.clear();
  ModuleTable& table = moduleTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // dlopen returns the same handle for a library already loaded, so a repeated load finds its
  // Module here; operator[] inserts null on first sight.
  Module*& module = table.modules[dl];
  if (module == nullptr) {
    std::string path = where;
    link_map* map = nullptr;
    // The link map names the file the loader actually opened, which matters when the loader's own
    // search resolved a bare name; if canonicalization fails the uncanonical path is kept.
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name && *map->l_name) path = map->l_name;
    std::error_code ec;
    fs::path full = fs::canonical(path, ec);
    module = new Module{dl, ec ? path : full.string(), 0};
  }
  ++module->loads;
  SetLastError(ERROR_SUCCESS);
  return module;
}

void* GetProcAddress(HMODULE module, const char* procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ::dlerror();
  void* p = ::dlsym(module->dl, procName);
  if (p == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return p;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  ModuleTable& table = moduleTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.modules.find(module->dl);
  // A handle is accepted only if it is the table's current Module for its dlopen handle.
  if (it == table.modules.end() || it->second != module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  // dl is copied first because module may be deleted just below.
  void* dl = module->dl;
  if (--module->loads == 0) {
    table.modules.erase(it);
    delete module;
  }
  // dlclose runs once per FreeLibrary, matching the one dlopen of each successful LoadLibrary, so
  // the loader's own count follows loads.
  if (::dlclose(dl) != 0) {
    tLoadError = ::dlerror();
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE_;
  }
  return TRUE_;
}

std::string moduleFileName(HMODULE module) { return module ? module->path : std::string(); }

std::string lastLoadError() { return tLoadError; }

}  // namespace qul
