// Module paths, the host root's folders, the version query, ticks and ids.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/paths.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"

namespace qul {

namespace fs = std::filesystem;

namespace {

std::string executablePath() { return paths::executablePath().string(); }

// The start of the main program's image, to tell its addresses from a library's.
const void* mainProgramBase() {
  Dl_info info{};
  const void* phdr = reinterpret_cast<const void*>(getauxval(AT_PHDR));
  return phdr && dladdr(phdr, &info) ? info.dli_fbase : nullptr;
}

struct PlatformVersion {
  const char* name;
  DWORD major, minor, build, platformId;
  const char* servicePack;
};

// What each platform's version query reports. The Windows 9x line keeps its
// major and minor version in the high word of the build number.
constexpr PlatformVersion kPlatforms[] = {
    {"95", 4, 0, 0x040003B6, VER_PLATFORM_WIN32_WINDOWS, ""},
    {"98", 4, 10, 0x040A07CE, VER_PLATFORM_WIN32_WINDOWS, ""},
    {"me", 4, 90, 0x045A0BB8, VER_PLATFORM_WIN32_WINDOWS, ""},
    {"nt4", 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
    {"2000", 5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4"},
    {"xp", 5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 3"},
};

const PlatformVersion* selectedPlatform() {
  const char* env = std::getenv("QUL_PLATFORM");
  const std::string name = ascii::lower(env && *env ? env : "98");
  for (const PlatformVersion& p : kPlatforms) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

}  // namespace

std::string GetModuleFileName(const void* addressInModule) {
  if (addressInModule == nullptr) return executablePath();
  Dl_info info{};
  if (!dladdr(addressInModule, &info) || info.dli_fname == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return {};
  }
  // The loader knows the main program only by the name it was started with.
  if (info.dli_fbase == mainProgramBase() || *info.dli_fname == '\0') return executablePath();
  std::error_code ec;
  fs::path full = fs::canonical(info.dli_fname, ec);
  return ec ? std::string(info.dli_fname) : full.string();
}

DWORD GetModuleFileName(const void* addressInModule, char* buffer, DWORD size) {
  const std::string path = GetModuleFileName(addressInModule);
  if (path.empty()) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(path.size(), size - 1);
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  SetLastError(n < path.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
  return static_cast<DWORD>(n);
}

std::string installationPrefix(const std::string& modulePath) {
  std::string base = fs::path(modulePath).stem().string();
  if (base.size() < 4) return {};
  return ascii::lower(base.substr(0, 4));
}

std::string GetWindowsDirectory() { return hostroot::windowsDir().string(); }
std::string GetSystemDirectory() { return hostroot::systemDir().string(); }
std::string GetTempPath() { return hostroot::tempDir().string() + "/"; }

BOOL GetVersionEx(OSVERSIONINFO* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  const PlatformVersion* p = selectedPlatform();
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);   // QUL_PLATFORM names no known platform
    return FALSE_;
  }
  info->dwMajorVersion = p->major;
  info->dwMinorVersion = p->minor;
  info->dwBuildNumber = p->build;
  info->dwPlatformId = p->platformId;
  info->szCSDVersion = p->servicePack;
  return TRUE_;
}

bool isWindows9x() {
  OSVERSIONINFO info;
  // An unknown QUL_PLATFORM counts as the default platform, Windows 98.
  return !GetVersionEx(&info) || info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

DWORD GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);   // wraps at 2^32 like the original
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }
void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace qul
