// The download folder, held open for the whole run: everything in it is
// created, opened and deleted relative to a descriptor of the folder, one
// path component at a time, and never through a symbolic link. The folder
// itself must be a real folder owned by the user who runs the updater, so a
// link planted in its place (or swapped in later) cannot send a download, a
// deletion or the installer somewhere else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::updater {

// A path below the download root as its components ("FRA", "aide.hlp").
using RelativePath = std::vector<std::string>;

// A file descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why a file or folder opened without following links is not one of ours:
// empty when `fd` is a `wantFolder` folder (or regular file) owned by this user.
std::string checkOwnedByUser(int fd, bool wantFolder);

// Opens `path` for appending without following a link in its last component,
// creating it (mode 0600) when missing; refuses anything but a regular file
// owned by this user. -1 with `why` set otherwise.
int openLogFileNoFollow(const std::filesystem::path& path, std::string* why);

class DownloadRoot {
 public:
  // Creates the folder (mode 0700) when missing and opens it. Empty on
  // success, otherwise why it is refused: a symbolic link, no folder, not
  // owned by this user, or not creatable.
  std::string open(const std::filesystem::path& path);
  bool isOpen() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }
  // Whether the folder's path still leads, without a link, to the folder held
  // open (false when it was moved away or replaced since it was opened).
  bool stillAtPath() const;
  // The host path of `relative` (for log lines and the installer start).
  std::filesystem::path pathOf(const RelativePath& relative) const;

  // Deletes everything inside the folder; links are deleted, never followed.
  // Each entry that cannot be deleted is passed to `onError` with the reason.
  void empty(const std::function<void(const std::string&)>& onError);

  // The folder holding `relative`'s last component, its sub-folders created
  // (mode 0700) when `create`; -1 with errno set when a component is missing,
  // a link or no folder.
  UniqueFd openParent(const RelativePath& relative, bool create) const;
  // A new, empty file for writing (mode 0644): an earlier file of that name
  // is deleted first and the new one is created exclusively, so nothing
  // that was there (a link, another user's file) is written through.
  UniqueFd createFile(const RelativePath& relative) const;
  // Opens an existing regular file for reading; -1 for a link or anything else.
  UniqueFd openForReading(const RelativePath& relative) const;
  // Deletes a file; true when it is gone (or was never there).
  bool remove(const RelativePath& relative) const;
  // Reads a whole file of at most `limit` bytes: ERROR_SUCCESS,
  // ERROR_FILE_NOT_FOUND or ERROR_FILE_TOO_LARGE.
  DWORD readText(const RelativePath& relative, std::uint64_t limit, std::string* out) const;
  // The size of a regular file; -1 when it is missing or no regular file.
  std::int64_t fileSize(const RelativePath& relative) const;
  // The checksum of a file, as fileChecksum.
  std::string checksum(const RelativePath& relative) const;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace qul::updater
