/*
 * Implements device opens and control calls over per-device folders under the host root.
 * CreateFile maps the name to a folder, opens or creates the folder's lock file, and takes a
 * non-blocking flock whose kind follows the share mode. The returned heap handle owns that
 * descriptor until CloseHandle. DeviceIoControl reads the file for a control code and copies its
 * bytes out, and devio::setAnswer writes those files.
 */
#include "platform/devio/devio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/hostroot/hostroot.h"

namespace qul {

namespace fs = std::filesystem;

// Owned by the caller between CreateFile and CloseHandle; lockFd holds the flock that makes the
// sharing rules hold across processes.
struct DeviceHandle {
  fs::path folder;
  int lockFd = -1;
};

namespace {

// The largest answer, 1 MiB. DeviceIoControl reads one byte past it to tell a file at the limit
// from a longer one.
constexpr DWORD kMaxAnswer = 1 << 20;

// The stand-in folder of a device name, or nothing for a name that cannot be one.
std::optional<fs::path> deviceFolder(std::string_view name) {
  std::string n(name);
  if (n.rfind("\\\\.\\", 0) == 0) n.erase(0, 4);
  if (!n.empty() && n.back() == ':') n.pop_back();
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\:*?\"<>|") != std::string::npos) return std::nullopt;
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hostroot::root() / "dev" / n;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE_;
}

}  // namespace

HDEVICE CreateFile(std::string_view deviceName, DWORD /*access*/, DWORD shareMode, DWORD creation) {
  if (creation != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::optional<fs::path> folder = deviceFolder(deviceName);
  if (!folder) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const fs::path lockFile = *folder / "lock";
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(win32FromErrno(errno));
    return nullptr;
  }
  // Share mode 0 takes an exclusive lock and any other mode a shared one. LOCK_NB turns a conflict
  // into EWOULDBLOCK, which is reported as the sharing violation, instead of waiting.
  const int mode = shareMode == 0 ? LOCK_EX : LOCK_SH;
  if (::flock(fd, mode | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    SetLastError(err == EWOULDBLOCK ? devio::ERROR_SHARING_VIOLATION : win32FromErrno(err));
    return nullptr;
  }
  return new DeviceHandle{*folder, fd};
}

BOOL DeviceIoControl(HDEVICE device, DWORD code, const void* /*in*/, DWORD /*inSize*/, void* out, DWORD outSize,
                     DWORD* returned) {
  if (device == nullptr) return fail(ERROR_INVALID_HANDLE);
  // Zeroed first so that every failure after this point reports no bytes.
  if (returned) *returned = 0;
  std::ifstream in(device->folder / ("ioctl." + std::to_string(code)), std::ios::binary);
  if (!in) return fail(ERROR_INVALID_FUNCTION);
  std::string answer;
  answer.resize(kMaxAnswer + 1);
  in.read(answer.data(), static_cast<std::streamsize>(answer.size()));
  answer.resize(static_cast<std::size_t>(in.gcount()));
  if (answer.size() > kMaxAnswer) return fail(ERROR_GEN_FAILURE);
  // Checked before any copy, so a buffer that is too small is left untouched; an empty answer
  // succeeds even with a null out.
  if (answer.size() > outSize || (out == nullptr && !answer.empty())) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  if (returned) *returned = static_cast<DWORD>(answer.size());
  return TRUE_;
}

BOOL CloseHandle(HDEVICE device) {
  if (device == nullptr) return fail(ERROR_INVALID_HANDLE);
  ::close(device->lockFd);
  delete device;
  return TRUE_;
}

namespace devio {

DWORD setAnswer(std::string_view deviceName, DWORD code, std::string_view answer) {
  const std::optional<fs::path> folder = deviceFolder(deviceName);
  if (!folder) return ERROR_INVALID_NAME;
  std::error_code ec;
  // Makes dev/ and the device folder as needed and leaves an existing one as it is.
  fs::create_directories(*folder, ec);
  if (ec) return win32FromErrno(ec.value());
  std::ofstream out(*folder / ("ioctl." + std::to_string(code)), std::ios::binary | std::ios::trunc);
  out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  out.flush();
  return out ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace devio
}  // namespace qul
