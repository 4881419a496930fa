/*
 * Finds the running program through the /proc/self/exe link, and finds a file in a folder by exact
 * name first, then by a case-blind scan of the folder.
 */
#include "platform/base/paths.h"

#include <algorithm>

#include "platform/base/ascii.h"

namespace qul::paths {

namespace fs = std::filesystem;

fs::path executablePath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Any read error gives an empty path, so executableDirectory is empty too.
  return ec ? fs::path() : self;
}

fs::path executableDirectory() { return executablePath().parent_path(); }

bool findNoCase(const fs::path& dir, const std::vector<std::string>& names,
                const std::function<bool(const fs::path&)>& accept, fs::path* found) {
  for (const std::string& n : names) {
    if (accept(dir / n)) {
      *found = dir / n;
      return true;
    }
  }
  std::vector<std::string> wanted;
  for (const std::string& n : names) wanted.push_back(ascii::lower(n));
  std::error_code ec;
  // The scan takes the first accepted match in directory order, not in the order of names, and a
  // scan error ends it as not found.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = ascii::lower(it->path().filename().string());
    if (std::find(wanted.begin(), wanted.end(), entry) != wanted.end() && accept(it->path())) {
      *found = it->path();
      return true;
    }
  }
  return false;
}

}  // namespace qul::paths
